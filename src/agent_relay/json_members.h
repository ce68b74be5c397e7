#pragma once

#include "agent_relay/agent_relay.h"

namespace web {

// A member of a JSON object, or null when the value is no object or lacks it.
inline const Json* member(const Json& object, const char* name)
{
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A member that is a string, or null.
inline const Json* text_member(const Json& object, const char* name)
{
    const Json* value = member(object, name);
    return value && value->is_string() ? value : nullptr;
}

} // namespace web
