/*
 * Keeps at most one timestamped arm behind a mutex and hands it to the first microphone request
 * that comes, so one arm never admits two.
 */
#include "voice/mic_arm.h"

namespace voice {

MicArm::MicArm(Clock clock)
    : clock_(std::move(clock))
{ }

void MicArm::arm(std::string request_id)
{
    auto now = clock_();
    std::lock_guard lock(mutex_);
    slot_ = Arm {std::move(request_id), now};
}

void MicArm::disarm(const std::string& request_id)
{
    std::lock_guard lock(mutex_);
    if (slot_ && slot_->request_id == request_id) slot_.reset();
}

bool MicArm::take_recent()
{
    auto now = clock_();
    std::optional<Arm> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(slot_);
    }
    if (!taken) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - taken->armed_at);
    // Whole seconds are truncated, so 29.9 s counts as 29 and passes while 30.0 s is refused.
    return elapsed.count() < 30;
}

bool on_permission_request(MicArm& arm, Permission permission)
{
    // The kind is tested first because take_recent empties the slot.
    return permission == Permission::microphone && arm.take_recent();
}

} // namespace voice
