// The signal queue: recording, the queue file, the switch and the batches.
#include "telemetry/telemetry.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lib/settings/settings.h"
#include "platform/atomic_replace.h"
#include "platform/random.h"

namespace telemetry {

// Frees the slot when a pass returns early or throws; otherwise take_batch would answer busy from
// then on.
DeliveryTicket::~DeliveryTicket()
{
    if (!finished_) owner_->drop_ticket(id_);
}

Telemetry::Telemetry(Options options, const settings::StartupSettings* startup)
    : options_(std::move(options))
{
    // client_user_ stays empty and queue_path_ unset, so a later set_enabled(true) has no effect
    // and no file is touched.
    if (!startup) {
        options_.defaults.clear();
        return;
    }
    client_user_ = startup->install_id;
    session_id_ = platform::random_uuid_v4();
    if (options_.data_dir && platform::create_private_dirs(*options_.data_dir))
        queue_path_ = *options_.data_dir / std::string(kQueueFileName);
    // Has to precede load_queue, which reads it to choose between loading the file and deleting
    // it.
    enabled_ = startup->telemetry_allowed && !client_user_.empty();
    load_queue();
}

Telemetry::~Telemetry()
{
    {
        // Set under the mutex, so the driver cannot miss the wake-up between testing the flag and
        // going to sleep. stopping_ then ends a request already under way.
        std::lock_guard lock(driver_mutex_);
        driver_stop_ = true;
    }
    stopping_ = true;
    driver_wake_.notify_all();
    if (driver_.joinable()) driver_.join();
}

// A queue file can hold signals written under another install id or app id; those are neither kept
// nor sent.
bool Telemetry::own(const Signal& signal) const
{
    return signal.client_user == client_user_ && signal.app_id == options_.app_id;
}

void Telemetry::keep_own(std::vector<Signal>& list) const
{
    std::erase_if(list, [this](const Signal& s) { return !own(s); });
}

static void keep_newest(std::vector<Signal>& list)
{
    // The oldest entries sit at the front: of 503 signals the first 3 go.
    if (list.size() > kListLimit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kListLimit));
}

void Telemetry::load_queue()
{
    bool on = false;
    {
        std::lock_guard lock(state_mutex_);
        on = enabled_;
    }
    if (on && queue_path_) {
        std::ifstream in(*queue_path_, std::ios::binary);
        std::vector<Signal> kept;
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            // A file that is missing or does not parse leaves the list empty, and the save below
            // then deletes it.
            if (auto parsed = parse_signals(text.str())) kept = std::move(*parsed);
        }
        keep_own(kept);
        keep_newest(kept);
        std::lock_guard lock(state_mutex_);
        pending_ = std::move(kept);
    }
    if (on)
        save_queue();
    else
        remove_queue_file();
}

bool Telemetry::record_signal(
    std::string type, const std::vector<std::pair<std::string, std::string>>& parameters, std::optional<double> value)
{
    Signal signal {options_.app_id, client_user_, session_id_, std::move(type), false, value, {}};
    // A repeated key keeps its last value. The defaults are applied after this, so a caller's
    // parameter cannot replace one of them.
    for (const auto& [key, text] : parameters)
        signal.payload[key] = text;
    for (const auto& [key, default_value] : options_.defaults)
        signal.payload[key] = default_value;
    std::lock_guard lock(state_mutex_);
    // Tested under the lock that set_enabled holds while clearing the lists, so no signal gets in
    // after a withdrawal.
    if (!enabled_) return false;
    pending_.push_back(std::move(signal));
    keep_newest(pending_);
    return true;
}

void Telemetry::save_queue()
{
    if (!queue_path_) return;
    // Spans both the copy and the write: otherwise an older copy could overwrite a newer one, or
    // bring back a file that a withdrawal removed.
    std::lock_guard file_lock(file_mutex_);
    std::vector<Signal> copy;
    {
        std::lock_guard lock(state_mutex_);
        for (const auto* list : {&outbox_, &pending_})
            for (const auto& s : *list)
                if (own(s)) copy.push_back(s);
    }
    if (copy.empty()) {
        ::unlink(queue_path_->c_str());
        last_written_.reset();
        return;
    }
    std::string bytes = serialize_signals(copy);
    if (last_written_ == bytes) return;
    // Replaced whole, never truncated in place: a torn write would lose the queue.
    const auto temp = queue_path_->parent_path() / std::string(kQueueTempName);
    ::unlink(temp.c_str());
    // last_written_ changes only on success, so after a failed write the next save tries again.
    if (platform::replace_file_through(*queue_path_, temp, bytes, platform::kPrivateFileMode))
        last_written_ = std::move(bytes);
}

void Telemetry::remove_queue_file()
{
    if (!queue_path_) return;
    std::lock_guard file_lock(file_mutex_);
    ::unlink(queue_path_->c_str());
    last_written_.reset();
}

void Telemetry::set_enabled(bool on)
{
    const bool effective = on && !client_user_.empty();
    {
        std::lock_guard lock(state_mutex_);
        enabled_ = effective;
        if (!effective) {
            pending_.clear();
            outbox_.clear();
            // The flag cancels the request, and the empty slot makes that batch's finish_delivery
            // do nothing, so a retry cannot bring cleared signals back.
            if (in_flight_) {
                in_flight_->first->store(true);
                in_flight_.reset();
            }
        }
    }
    // Outside the state lock, because both calls take the file lock first.
    if (effective)
        save_queue();
    else
        remove_queue_file();
}

bool Telemetry::enabled() const
{
    std::lock_guard lock(state_mutex_);
    return enabled_;
}

std::variant<TakeOutcome, Batch> Telemetry::take_batch()
{
    std::lock_guard lock(state_mutex_);
    if (in_flight_) return TakeOutcome::busy;
    if (!enabled_) return TakeOutcome::nothing;
    keep_own(pending_);
    keep_own(outbox_);
    // Signals left from an earlier pass go ahead of newer ones. With 498 left and 5 pending, the
    // cap drops the 3 oldest.
    outbox_.insert(outbox_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    keep_newest(outbox_);
    if (outbox_.empty()) return TakeOutcome::nothing;
    const std::uint64_t id = next_batch_id_;
    if (next_batch_id_ != UINT64_MAX) ++next_batch_id_;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    in_flight_ = std::pair {flag, id};
    // The batch gets a copy. outbox_ keeps the signals until finish_delivery, so a save during the
    // request still writes them to the file.
    return Batch {outbox_, id, flag};
}

void Telemetry::drop_ticket(std::uint64_t id)
{
    std::lock_guard lock(state_mutex_);
    // The id check protects a newer batch: a late ticket must not cancel one that took the slot
    // after a withdrawal.
    if (in_flight_ && in_flight_->second == id) {
        in_flight_->first->store(true);
        in_flight_.reset();
    }
}

void Telemetry::finish_delivery(DeliveryTicket& ticket, bool retry)
{
    if (ticket.finished_) return;
    bool save = false;
    {
        std::lock_guard lock(state_mutex_);
        if (in_flight_ && in_flight_->second == ticket.id_) {
            in_flight_.reset();
            save = true;
            // A retry puts the batch back ahead of signals recorded meanwhile; with 500 unsent and
            // 2 new, the cap drops the 2 oldest. Otherwise only outbox_ is cleared and pending_
            // waits for the next pass.
            if (retry) {
                auto taken = std::move(outbox_);
                outbox_.clear();
                if (enabled_) {
                    keep_own(taken);
                    keep_own(pending_);
                    taken.insert(taken.end(), std::make_move_iterator(pending_.begin()),
                        std::make_move_iterator(pending_.end()));
                    keep_newest(taken);
                    pending_ = std::move(taken);
                }
            } else {
                outbox_.clear();
            }
        }
    }
    if (save) save_queue();
    ticket.finished_ = true;
}

std::pair<std::vector<Signal>, std::vector<Signal>> Telemetry::lists() const
{
    std::lock_guard lock(state_mutex_);
    return {outbox_, pending_};
}

std::uint64_t Telemetry::next_batch_id() const
{
    std::lock_guard lock(state_mutex_);
    return next_batch_id_;
}

} // namespace telemetry
