/*
 * Shows the file chooser and the overwrite question as Qt dialogs without blocking the caller.
 * Both methods queue a lambda that builds the dialog on the main thread and carries the done
 * callback with it. The dialog's finished signal then calls done with the outcome, and the dialog
 * deletes itself after closing.
 */
#include "shell/file_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace shell {

namespace {
// "Markdown (*.md)": the one named filter of a dialog.
QString name_filter(const files::DialogFilter& filter)
{
    // Extensions come without a dot: the name "Markdown" with md and markdown gives "Markdown
    // (*.md *.markdown)".
    QStringList patterns;
    for (const auto& extension : filter.extensions)
        patterns << "*." + QString::fromStdString(extension);
    return QString::fromStdString(filter.name) + " (" + patterns.join(' ') + ")";
}

files::DialogChoice choice_of(const QFileDialog& dialog)
{
    const QList<QUrl> urls = dialog.selectedUrls();
    if (urls.isEmpty()) return {files::DialogChoice::Kind::cancelled, {}};
    const QUrl& url = urls.front();
    // An address such as an smb: one has no local path, and toLocalFile would give an empty string
    // for it, so it gets its own kind.
    if (!url.isLocalFile()) return {files::DialogChoice::Kind::not_local, {}};
    return {files::DialogChoice::Kind::local_file, files::Path(url.toLocalFile().toStdString())};
}

// Runs `show` on the main thread. When the event loop has stopped it never
// runs, and the callback it holds is dropped unanswered.
template <class F> void on_main_thread(F show)
{
    QMetaObject::invokeMethod(qApp, std::move(show), Qt::QueuedConnection);
}
} // namespace

void QtFileDialogs::choose(files::DialogRequest request, std::function<void(files::DialogChoice)> done)
{
    on_main_thread([parent = parent_, request = std::move(request), done = std::move(done)] {
        // parent is called here, on the main thread, so the dialog gets the window that is current
        // when it is built.
        auto* dialog = new QFileDialog(parent ? parent() : nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        const bool save = request.type == files::DialogType::save;
        dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        if (request.type == files::DialogType::folder) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
        } else {
            // Saving must accept a name that does not exist yet; opening must not.
            dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
            dialog->setNameFilter(name_filter(request.filter));
        }
        if (request.initial_name) dialog->selectFile(QString::fromStdString(*request.initial_name));
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
            if (result == QDialog::Accepted)
                done(choice_of(*dialog));
            else
                done({files::DialogChoice::Kind::cancelled, {}});
        });
        // open returns at once, unlike exec, so the event loop goes on and the answer comes
        // through finished.
        dialog->open();
    });
}

void QtFileDialogs::confirm_overwrite(files::Path path, std::function<void(bool)> done)
{
    on_main_thread([parent = parent_, path = std::move(path), done = std::move(done)] {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Korvel"),
            QStringLiteral("%1 already exists. Do you want to replace it?")
                .arg(QString::fromStdString(path.filename().string())),
            QMessageBox::Yes | QMessageBox::No, parent ? parent() : nullptr);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setDefaultButton(QMessageBox::No);
        // Only a click on Yes gives true; closing the box in another way counts as a refusal, so
        // the file is not replaced by accident.
        QObject::connect(box, &QMessageBox::finished, box,
            [box, done] { done(box->clickedButton() == box->button(QMessageBox::Yes)); });
        box->open();
    });
}

} // namespace shell
