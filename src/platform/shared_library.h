#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// A system library opened on first use instead of linked: the dynamic loader
// then neither maps nor relocates it, and all it brings, before main(). It
// stays open for the life of the process.
class SharedLibrary {
public:
    // `soname` as the dynamic loader looks it up; the failure names it and the loader's reason.
    static std::expected<SharedLibrary, std::string> open(const char* soname);

    // Points `slot` at the function `name`, searched in the library and what it
    // loaded; a name not found is kept for `finish`.
    template <class Function> void bind(Function*& slot, const char* name)
    {
        slot = reinterpret_cast<Function*>(address(name));
    }

    // Every function bound, or which one the library lacks.
    std::expected<void, std::string> finish() const;

private:
    SharedLibrary(void* handle, std::string soname)
        : handle_(handle)
        , soname_(std::move(soname))
    { }
    void* address(const char* name);

    void* handle_ = nullptr;
    std::string soname_;
    std::string missing_;
};

} // namespace platform
