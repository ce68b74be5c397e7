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

// A table of `soname`'s functions, each bound by `bind_all(library, table)`;
// the failure says why the library could not be opened or which function it lacks.
template <class Table, class BindAll> std::expected<Table, std::string> open_table(const char* soname, BindAll bind_all)
{
    auto library = SharedLibrary::open(soname);
    if (!library) return std::unexpected(library.error());
    Table table;
    bind_all(*library, table);
    if (auto complete = library->finish(); !complete) return std::unexpected(complete.error());
    return table;
}

[[noreturn]] void used_unloaded(const char* soname, const std::string& why);

// The table, for code that runs only once the library was loaded: using it
// otherwise is a fault of this program, not of the machine.
template <class Table> const Table& loaded_table(const std::expected<Table, std::string>& loaded, const char* soname)
{
    if (!loaded) used_unloaded(soname, loaded.error());
    return *loaded;
}

} // namespace platform
