/*
 * Turns file dialogs, which answer through callbacks, into results the commands can use.
 * pick_document looks up the kind, shows the dialog, waits for the answer, completes the extension
 * of a save target and grants the path. choose_folder stays callback-based but makes sure its
 * caller is answered once. Both treat a callback dropped unanswered as a closed picker. The
 * scripted dialogs at the end stand in for the native ones and draw every answer from one shared
 * list of steps.
 */
#include <sys/stat.h>

#include "files/files.h"
#include "lib/app_handle.h"
#include "lib/record_reader.h"

namespace files {

namespace {
using lib::ErrorKind;

// Built once and never changed, so the row pointers find_picker_kind hands out stay valid. In a
// save row the kind must equal the extension, because pick_document passes the kind to
// with_kind_extension.
const std::vector<PickerKind>& picker_kinds()
{
    static const std::vector<PickerKind> kinds = {
        {"md", DialogType::save, "Markdown", {"md"}},
        {"docx", DialogType::save, "Word", {"docx"}},
        {"pptx", DialogType::save, "PowerPoint", {"pptx"}},
        {"mdann", DialogType::save, "Korvel review session", {"mdann"}},
        {"mdannt", DialogType::save, "Korvel template", {"mdannt"}},
        {"open", DialogType::open, "Documents", {"mdann", "mdannt", "md", "docx", "pptx"}},
        {"image", DialogType::open, "Images", {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "tif", "tiff"}},
        {"template", DialogType::open, "Korvel templates", {"mdannt", "mdann"}},
    };
    return kinds;
}

lib::AppError picker_closed() { return lib::AppError::make(ErrorKind::cancelled, "File picker closed"); }

// Turns a callback-style answer into a wait. The promise lives only inside the
// callback, so a callback dropped unanswered breaks it: the channel closed.
template <class T> std::pair<std::function<void(T)>, std::future<T>> one_shot()
{
    // Held by shared_ptr because std::function needs a copyable callable and a promise can only be
    // moved.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::function<void(T)> answer = [promise, answered](T value) {
        // Only the first answer counts; setting the promise a second time would throw.
        if (!answered->exchange(true)) promise->set_value(std::move(value));
    };
    return {std::move(answer), std::move(future)};
}

// None means the callback went away unanswered, which differs from an answer that says cancelled.
// get() uses the future up, so wait on each one once.
template <class T> std::optional<T> wait_for_answer(std::future<T>& future)
{
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

// What the scripted dialogs report for a request. "defaultName" is present even without a name, as
// null.
nlohmann::json request_json(const DialogRequest& request)
{
    nlohmann::json json;
    json["dialog"] = request.type == DialogType::save ? "save" : request.type == DialogType::folder ? "folder" : "open";
    json["filter"] = {{"name", request.filter.name}, {"extensions", request.filter.extensions}};
    json["defaultName"] = request.initial_name ? nlohmann::json(*request.initial_name) : nlohmann::json(nullptr);
    return json;
}
} // namespace

const PickerKind* find_picker_kind(std::string_view kind)
{
    for (const auto& row : picker_kinds())
        if (row.kind == kind) return &row;
    return nullptr;
}

// The test ignores case, so for kind "md" the name "A.MD" stays, while "report.docx" becomes
// "report.docx.md". The += matters: /= would add a path separator.
Path with_kind_extension(const Path& chosen, std::string_view kind)
{
    if (has_extension(chosen, kind)) return chosen;
    Path extended = chosen;
    extended += "." + std::string(kind);
    return extended;
}

void choose_folder(FileDialogs& dialogs, std::function<void(lib::Result<std::optional<std::string>>)> done)
{
    // The dialog may drop its callback unanswered; the last copy going away
    // answers then, so the page's call never waits forever.
    struct Once {
        std::function<void(lib::Result<std::optional<std::string>>)> done;
        std::atomic<bool> answered = false;
        void answer(lib::Result<std::optional<std::string>> result)
        {
            if (!answered.exchange(true)) done(std::move(result));
        }
        // Does nothing if an answer was already given, since the flag is then set.
        ~Once() { answer(std::unexpected(picker_closed())); }
    };
    // This local copy lives until the function returns. If the dialog drops its callback inside
    // choose, the closed answer is therefore sent on the way out of here.
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    DialogRequest request;
    request.type = DialogType::folder;
    dialogs.choose(std::move(request), [once](DialogChoice choice) {
        switch (choice.kind) {
        case DialogChoice::Kind::cancelled:
            // Cancelling is a success without a value; a folder that is not local and a vanished
            // dialog are errors.
            return once->answer(std::optional<std::string>());
        case DialogChoice::Kind::not_local:
            return once->answer(lib::fail(ErrorKind::blocked, "Choose a local folder"));
        case DialogChoice::Kind::local_file:
            return once->answer(std::optional<std::string>(choice.path.string()));
        }
    });
}

lib::Result<std::optional<FileGrant>> pick_document(lib::AppHandle& app, const std::shared_ptr<FileGrants>& grants,
    std::string_view kind, std::optional<std::string> default_name)
{
    // Checked first, so an unknown kind shows no dialog.
    const PickerKind* row = find_picker_kind(kind);
    if (!row) return lib::fail(ErrorKind::blocked, "Unknown file picker");
    DialogRequest request;
    request.type = row->type;
    request.filter = {std::string(row->filter_name), row->extensions};
    request.initial_name = std::move(default_name);

    auto [answer, future] = one_shot<DialogChoice>();
    // The callback is moved, not copied: a copy left here would keep the promise alive, and a
    // dialog that dropped its callback would leave the wait below hanging.
    app.file_dialogs().choose(std::move(request), std::move(answer));
    // Blocks the calling thread until the dialog answers or goes away, so this must not run on a
    // thread the dialog needs to deliver its answer.
    auto choice = wait_for_answer(future);
    if (!choice) return std::unexpected(picker_closed());
    if (choice->kind == DialogChoice::Kind::cancelled) return std::optional<FileGrant>();
    if (choice->kind == DialogChoice::Kind::not_local) return lib::fail(ErrorKind::blocked, "Choose a local file");

    Path path = choice->path;
    const bool save = row->type == DialogType::save;
    if (save) {
        Path extended = with_kind_extension(path, kind);
        // When "report" was chosen for kind "md", the target becomes "report.md", a name the
        // dialog never asked about. An unchanged name needs no second question.
        if (extended != path) {
            // The dialog only confirmed the name the user typed; the file that
            // will really be replaced is confirmed here.
            auto exists = run_blocking<bool>(
                app.runtime().blocking,
                [extended] {
                    struct stat info { };
                    // lstat looks at the name itself, so a link whose target is gone still counts
                    // as an existing file.
                    return lib::Result<bool>(::lstat(extended.c_str(), &info) == 0);
                },
                "File worker stopped");
            if (!exists) return std::unexpected(exists.error());
            if (*exists) {
                auto [confirm, confirmed] = one_shot<bool>();
                app.file_dialogs().confirm_overwrite(extended, std::move(confirm));
                auto agreed = wait_for_answer(confirmed);
                if (!agreed) return std::unexpected(picker_closed());
                // Declining the overwrite gives the same empty answer as cancelling the picker,
                // and nothing has been granted by then.
                if (!*agreed) return std::optional<FileGrant>();
            }
            path = std::move(extended);
        }
    }
    // Save targets are writable. Of the files opened, only those ending in "mdann" are, whatever
    // the kind: "a.mdann" gets a writable grant, "a.docx" a read-only one.
    const bool writable = save || has_extension(path, "mdann");
    // The captures are copies, so the task holds its own share of the grant table.
    auto grant = run_blocking<FileGrant>(
        app.runtime().blocking, [grants, path, writable] { return grant_path(*grants, path, writable); },
        "File worker stopped");
    if (!grant) return std::unexpected(grant.error());
    return std::optional<FileGrant>(std::move(*grant));
}

// ---- scripted dialogs ----

ScriptedFileDialogs::ScriptedFileDialogs(nlohmann::json steps, std::function<void(const nlohmann::json&)> report)
    : steps_(steps.is_array() ? std::move(steps) : nlohmann::json::array())
    , report_(std::move(report))
{ }

std::expected<std::unique_ptr<ScriptedFileDialogs>, std::string> ScriptedFileDialogs::from_text(
    std::string_view text, std::function<void(const nlohmann::json&)> report)
{
    // Text that does not parse and JSON that is not an array fail alike here. The constructor is
    // more lenient: it turns a non-array into an empty script, which cancels each request.
    auto steps = lib::records::read_value(text);
    if (!steps || !steps->is_array()) return std::unexpected(std::string("the dialog script is not a JSON array"));
    return std::make_unique<ScriptedFileDialogs>(std::move(*steps), std::move(report));
}

// May be called after the script has run out: next_ does not move past the end, so the pushed step
// answers the next request.
void ScriptedFileDialogs::push(nlohmann::json step)
{
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

// Pickers and confirmations share this sequence, so steps are listed in the order the dialogs
// appear. Saving as "md" with {"path": "/t/report"} then {"confirm": true} uses both steps if
// "/t/report.md" exists, and only the first if it does not.
nlohmann::json ScriptedFileDialogs::next()
{
    std::lock_guard lock(mutex_);
    if (next_ >= steps_.size()) return nlohmann::json {{"cancel", true}};
    return steps_[next_++];
}

void ScriptedFileDialogs::choose(DialogRequest request, std::function<void(DialogChoice)> done)
{
    // Reported before the step is taken, so a request that ends unanswered is reported too.
    if (report_) report_(request_json(request));
    nlohmann::json step = next();
    // "close" wins over "path", and "path" over "url"; a step with none of them cancels. Returning
    // here destroys the callback, which the waiting side sees as a closed picker.
    if (step.contains("close")) return; // dropped unanswered
    if (auto path = step.find("path"); path != step.end() && path->is_string())
        return done({DialogChoice::Kind::local_file, Path(path->get<std::string>())});
    if (step.contains("url")) return done({DialogChoice::Kind::not_local, {}});
    // The answer is given before choose returns, on the caller's thread. next() has released the
    // lock by then, so the callback may itself ask for another dialog.
    done({DialogChoice::Kind::cancelled, {}});
}

void ScriptedFileDialogs::confirm_overwrite(Path path, std::function<void(bool)> done)
{
    if (report_) report_(nlohmann::json {{"confirmOverwrite", path_text(path)}});
    nlohmann::json step = next();
    if (step.contains("close")) return;
    // A step without "confirm" means no, and so does the cancel step an exhausted script yields.
    done(step.value("confirm", false));
}

} // namespace files
