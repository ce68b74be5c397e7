#include "sync/sync_engine.h"

namespace cloud_sync {

void SyncEngine::stop(lib::AppHandle&) { cancel(); }

lib::AppError SyncEngine::unavailable() const
{
    return lib::AppError::make(lib::ErrorKind::syncDisabled, disabled_reason_.value_or(std::string(kNotInBuildReason)));
}

} // namespace cloud_sync
