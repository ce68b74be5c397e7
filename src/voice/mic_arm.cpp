#include "voice/mic_arm.h"

namespace voice {

void MicArm::arm(std::string request_id)
{
    std::lock_guard lock(mutex_);
    armed_ = std::move(request_id);
}

void MicArm::disarm(const std::string& request_id)
{
    std::lock_guard lock(mutex_);
    if (armed_ == request_id) armed_.reset();
}

bool MicArm::take()
{
    std::lock_guard lock(mutex_);
    bool was = armed_.has_value();
    armed_.reset();
    return was;
}

bool on_permission_request(MicArm& arm, Permission permission)
{
    return permission == Permission::microphone && arm.take();
}

} // namespace voice
