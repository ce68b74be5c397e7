// Native crash capture. Host events get the current thread's frames; an
// uncaught exception becomes one fatal "panic" event sent before the abort;
// a fatal signal can only write down addresses, so its handler (on an
// alternate stack, async-signal-safe calls only, no allocation, no lock)
// writes "crash-pending" with the frames as module index and offset, and the
// next start names them and sends them, if consent is still given.
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "crash_reporting/crash_reporting.h"
#include "crash_reporting/state.h"
#include "lib/dispatcher.h"

#ifndef KORVEL_SOURCE_DIR
#define KORVEL_SOURCE_DIR ""
#endif

namespace crash_reporting {

namespace {

// SIGABRT is in the list, so std::abort also ends in on_fatal_signal; terminate_reported keeps
// that path quiet once on_terminate has run.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The table has a fixed size because the handler may not allocate. Modules past the first 256 are
// dropped at install, and an address inside one of them gets no frame line.
constexpr std::size_t kMaxModules = 256;
constexpr std::size_t kMaxFrames = 64;
// note_build_id cuts a longer id to this length both when the table is taken and when the next
// start compares, so the two still agree.
constexpr std::size_t kBuildIdBytes = 20;

// Taken once at start-up: the handler only reads it.
struct Module {
    // Run-time addresses: start belongs to the module, end is one past its last byte.
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::array<unsigned char, kBuildIdBytes> build_id {};
    std::size_t build_id_size = 0;
};
std::array<Module, kMaxModules> modules;
std::size_t module_count = 0;

// A plain array, so that the handler can pass it to open without building a string.
char pending_path[4096] = {};
// False while arm_crash_file rewrites pending_path; the handler uses the path after it has seen
// true.
std::atomic<bool> pending_armed {false};
// An uncaught exception was already reported: its abort writes no second one.
std::atomic<bool> terminate_reported {false};
std::terminate_handler previous_terminate = nullptr;
// Guards the module table and the terminate handler. The signal actions are outside it and are set
// again on each call of install_crash_handlers.
std::once_flag install_once;

struct BuildIdNote {
    std::array<unsigned char, kBuildIdBytes> bytes {};
    std::size_t size = 0;
};

// Walks the note segments of one loaded module in memory and copies the first GNU build id. A
// module without one gives size 0, on which collect_module leaves it out.
BuildIdNote note_build_id(const dl_phdr_info* info)
{
    BuildIdNote found;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        const auto* end = at + header.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const unsigned char* name = at + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to a multiple of 4: a name of 5 bytes takes (5 +
            // 3) & ~3 = 8. Without the rounding the next header would be read from the wrong
            // place.
            const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                found.size = std::min<std::size_t>(note->n_descsz, kBuildIdBytes);
                std::memcpy(found.bytes.data(), desc, found.size);
                return found;
            }
            at = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return found;
}

// dl_iterate_phdr calls this once for each loaded module, and returning 0 keeps the walk going. It
// allocates through the vector, so it belongs to normal code and not to the signal handler.
int collect_module(dl_phdr_info* info, std::size_t, void* table)
{
    auto& list = *static_cast<std::vector<Module>*>(table);
    Module module;
    // Starts at the largest address so that the first PT_LOAD segment lowers it. Without such a
    // segment start stays above end and the module is dropped below.
    module.start = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        module.start = std::min<std::uintptr_t>(module.start, info->dlpi_addr + header.p_vaddr);
        module.end = std::max<std::uintptr_t>(module.end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
    }
    const auto note = note_build_id(info);
    module.build_id = note.bytes;
    module.build_id_size = note.size;
    if (module.start < module.end && module.build_id_size > 0) list.push_back(module);
    return 0;
}

std::vector<Module> loaded_modules()
{
    std::vector<Module> list;
    dl_iterate_phdr(&collect_module, &list);
    return list;
}

// Must spell an id exactly as write_pending does, lower case and high digit first, since
// read_pending_crash compares the two texts: the bytes 0x0a 0x3f give "0a3f".
std::string hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// ---- async-signal-safe writing ----

struct SafeWriter {
    int fd;
    char buffer[512];
    std::size_t used = 0;
    // write may take just a part, so the loop goes on from where it stopped. On an error the rest
    // of the buffer is dropped, so that the handler cannot loop on a descriptor that takes
    // nothing.
    void flush()
    {
        std::size_t done = 0;
        while (done < used) {
            const ssize_t n = ::write(fd, buffer + done, used - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        used = 0;
    }
    void put(char c)
    {
        if (used == sizeof(buffer)) flush();
        buffer[used++] = c;
    }
    void text(const char* s)
    {
        while (*s)
            put(*s++);
    }
    // Collects the digits from the lowest up and puts them out in reverse: 26 in base 16 stores
    // 'a', then '1', and writes "1a". The do loop makes zero write "0". 24 places are enough for
    // 64 bits in base 10 (20 digits) and base 16 (16 digits), but not for small bases; a base
    // above 16 has no digits here.
    void number(std::uint64_t value, unsigned base)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value > 0);
        while (n > 0)
            put(digits[--n]);
    }
};

// Writes what read_pending_crash parses: the header line, signal, time, the modules, then the
// frames. The two must change together, and modules must come before frames, because the reader
// refuses a frame whose module index it has not met yet. An older file at the path is overwritten.
void write_pending(int signal)
{
    const int fd = ::open(pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    SafeWriter out {fd, {}, 0};
    out.text("korvel-crash 1\nsignal ");
    out.number(static_cast<std::uint64_t>(signal), 10);
    out.text("\ntime ");
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    out.number(static_cast<std::uint64_t>(now.tv_sec), 10);
    out.put('\n');
    // The reader expects these indexes to count up from 0 without a gap, so a module may not be
    // skipped here.
    for (std::size_t i = 0; i < module_count; ++i) {
        out.text("module ");
        out.number(i, 10);
        out.put(' ');
        for (std::size_t b = 0; b < modules[i].build_id_size; ++b) {
            out.put("0123456789abcdef"[modules[i].build_id[b] >> 4]);
            out.put("0123456789abcdef"[modules[i].build_id[b] & 15]);
        }
        out.put('\n');
    }
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) {
        std::size_t frames = 0;
        // The current frame is recorded before each step. The walk ends after 64 frames, at the
        // outermost frame, or on the first unwinder error, and keeps what was written until then.
        do {
            unw_word_t ip = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
            for (std::size_t i = 0; i < module_count; ++i) {
                // An address outside the table, such as one in a library loaded after install,
                // writes no line, and the walk goes on with the next frame.
                if (ip >= modules[i].start && ip < modules[i].end) {
                    out.text("frame ");
                    out.number(i, 10);
                    out.put(' ');
                    // The offset does not depend on where the module was loaded: start
                    // 0x7f0000001000 and address 0x7f0000002a2b write "1a2b".
                    out.number(ip - modules[i].start, 16);
                    out.put('\n');
                    break;
                }
            }
        } while (++frames < kMaxFrames && unw_step(&cursor) > 0);
    }
    // Up to 512 bytes are still in the buffer here and would be lost without this last flush.
    out.flush();
    ::fsync(fd);
    ::close(fd);
}

void on_fatal_signal(int signal, siginfo_t*, void*)
{
    if (pending_armed.load() && switched_on() && !terminate_reported.load()) write_pending(signal);
    // SA_RESETHAND put the default action back: the signal ends the process as it would have.
    ::raise(signal);
}

// ---- naming frames ----

struct Symbolizer {
    // Null when libdwfl could not be set up; frame() then gives the bare address.
    Dwfl* dwfl = nullptr;
    Symbolizer()
    {
        // Both are static because the libdwfl session keeps pointers to them for as long as it
        // lives.
        static char* debuginfo_path = nullptr;
        static const Dwfl_Callbacks callbacks {
            dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfo_path};
        dwfl = dwfl_begin(&callbacks);
        if (!dwfl) return;
        // The session describes this very process, so the addresses looked up must be valid here;
        // addresses of a crashed run have to be rebased first, as read_pending_crash does.
        if (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
            dwfl_end(dwfl);
            dwfl = nullptr;
        }
    }
    ~Symbolizer()
    {
        if (dwfl) dwfl_end(dwfl);
    }
    // A copy would end the same session twice.
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;

    // `lookup` is an address inside the call instruction (a return address less one).
    Json frame(std::uintptr_t address, std::uintptr_t lookup) const
    {
        std::ostringstream text;
        text << "0x" << std::hex << address;
        Json out {{"instruction_addr", text.str()}};
        if (!dwfl) return out;
        Dwfl_Module* module = dwfl_addrmodule(dwfl, lookup);
        if (!module) return out;
        // The name as the symbol table has it, so mangled for C++. That form has no spaces or
        // parentheses, which is_safe_symbol would refuse.
        if (const char* name = dwfl_module_addrname(module, lookup)) out["function"] = name;
        if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
            int lineno = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
                // The build names sources through its own folder ("build/../src/…"): compared once normalised.
                const std::string_view root = KORVEL_SOURCE_DIR;
                std::filesystem::path source(file);
                // Debug information may give a source relative to the folder the compiler ran in,
                // so that folder is put in front first.
                if (source.is_relative())
                    if (const char* folder = dwfl_line_comp_dir(line)) source = std::filesystem::path(folder) / source;
                // With the root "/w", the folder "/w/build" and the file "../src/a.cpp" join to
                // "/w/build/../src/a.cpp", normalise to "/w/src/a.cpp" and leave as "src/a.cpp".
                // The test for '/' after the root keeps "/w2/a.cpp" from counting as inside "/w".
                // A source outside the root gets no filename but keeps its line number.
                const std::string path = source.lexically_normal().string();
                if (!root.empty() && path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')
                    out["filename"] = path.substr(root.size() + 1);
            }
            if (lineno > 0) out["lineno"] = lineno;
        }
        return out;
    }
};

// ---- the panic event ----

Json panic_event(Json frames, std::optional<double> timestamp)
{
    // "panic" must stay in kExceptionTypes and kMechanisms, or classify_js_error turns it into
    // "Error" and "generic".
    Json exception {{"type", "panic"}, {"mechanism", {{"type", "panic"}, {"handled", false}}}};
    if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
    Json event {{"platform", "native"}, {"level", "fatal"}, {"exception", {{"values", Json::array({exception})}}}};
    // A crash read from the file brings the time it happened; on_terminate gives none and takes
    // the present.
    event["timestamp"] = timestamp ? *timestamp : detail::now_seconds();
    return event;
}

[[noreturn]] void on_terminate()
{
    // The flag is set before the report is built, so a second entry goes straight to the abort,
    // and the SIGABRT raised by that abort finds it set and writes no file.
    if (!terminate_reported.exchange(true)) {
        Json event = panic_event(current_stacktrace(1)["frames"], std::nullopt);
        capture_event(std::move(event));
        (void)flush(std::chrono::seconds(2));
    }
    std::abort();
}

} // namespace

// Takes up to 64 addresses and names them through a fresh Symbolizer, which reads the process's
// modules on each call. With 5 addresses and skip 1, indexes 4, 3 and 2 are kept, and 1 and 0 are
// left out. If skip covers all of them the list is empty.
Json current_stacktrace(std::size_t skip)
{
    std::array<void*, kMaxFrames> addresses {};
    const int count = unw_backtrace(addresses.data(), static_cast<int>(addresses.size()));
    const Symbolizer names;
    Json frames = Json::array();
    // Innermost first from the unwinder; the protocol lists the outermost first. This function is skipped too.
    for (int i = count - 1; i > static_cast<int>(skip); --i) {
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        // A return address is the instruction after the call and may already belong to the next
        // line or function; one byte less is still inside the call.
        frames.push_back(names.frame(address, address - 1));
    }
    return Json {{"frames", std::move(frames)}};
}

void install_crash_handlers()
{
    // The table is filled before the signal actions below are set, so the handler finds it
    // complete. Libraries loaded later are not in it.
    std::call_once(install_once, [] {
        const auto list = loaded_modules();
        module_count = std::min(list.size(), kMaxModules);
        std::copy_n(list.begin(), module_count, modules.begin());
        previous_terminate = std::set_terminate(&on_terminate);
        (void)previous_terminate;
    });
    // The alternate stack of this thread, so that a stack overflow can still be written down.
    static std::vector<char> alternate(std::max<std::size_t>(SIGSTKSZ, 65536));
    stack_t stack {};
    // The kernel goes on using this memory after the function returns, which is why the buffer is
    // static.
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    (void)sigaltstack(&stack, nullptr);
    struct sigaction action { };
    action.sa_sigaction = &on_fatal_signal;
    // SA_ONSTACK runs the handler on the stack set above; without it a stack overflow would leave
    // no room to run at all.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        (void)sigaction(signal, &action, nullptr);
}

bool crash_handlers_installed()
{
    // A null action makes sigaction a plain query. SIGSEGV stands for the whole list. The flag is
    // tested before the pointer because sa_sigaction may share its storage with sa_handler.
    struct sigaction current { };
    if (sigaction(SIGSEGV, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_fatal_signal;
}

void arm_crash_file(const std::filesystem::path& data_dir)
{
    const std::string path = (data_dir / "crash-pending").string();
    // The path and its final zero must fit, so at most 4095 bytes. A longer one returns before
    // anything changes and leaves the earlier state in force.
    if (path.size() >= sizeof(pending_path)) return;
    // Disarm, copy, arm, in this order: a signal between the steps then writes nothing instead of
    // opening a half-copied path.
    pending_armed.store(false);
    std::memcpy(pending_path, path.c_str(), path.size() + 1);
    pending_armed.store(true);
}

// Parses strictly: an unknown word, a bad number or a missing time rejects the whole text. The
// signal number is checked for form but does not enter the event.
std::optional<Json> read_pending_crash(std::string_view text)
{
    std::istringstream lines {std::string(text)};
    std::string word;
    if (!(lines >> word) || word != "korvel-crash") return std::nullopt;
    int version = 0;
    if (!(lines >> version) || version != 1) return std::nullopt;
    std::optional<double> time;
    std::vector<std::string> build_ids;
    std::vector<std::pair<std::size_t, std::uintptr_t>> frames;
    while (lines >> word) {
        if (word == "signal") {
            int signal = 0;
            if (!(lines >> signal)) return std::nullopt;
        } else if (word == "time") {
            long long seconds = 0;
            if (!(lines >> seconds) || seconds <= 0) return std::nullopt;
            time = static_cast<double>(seconds);
        } else if (word == "module") {
            std::size_t index = 0;
            std::string id;
            // Each index must equal the number of ids read so far, so that a frame's index can be
            // used directly in build_ids.
            if (!(lines >> index >> id) || index != build_ids.size()) return std::nullopt;
            build_ids.push_back(id);
        } else if (word == "frame") {
            std::size_t index = 0;
            std::uintptr_t offset = 0;
            // The offset is hexadecimal and the rest decimal. Without the return to std::dec the
            // index in the next "frame 10 ..." would be read as 16.
            if (!(lines >> index >> std::hex >> offset >> std::dec) || index >= build_ids.size()) return std::nullopt;
            frames.emplace_back(index, offset);
        } else {
            return std::nullopt;
        }
    }
    if (!time) return std::nullopt;
    // Offsets name code only in the very build that crashed: modules are matched by build id.
    const auto now = loaded_modules();
    const Symbolizer names;
    Json out = Json::array();
    // The file has the innermost frame first and the event needs it last.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const auto& id = build_ids[it->first];
        const auto match = std::find_if(
            now.begin(), now.end(), [&](const Module& m) { return hex(m.build_id.data(), m.build_id_size) == id; });
        if (match == now.end()) {
            // The empty object keeps the frame's place in the stack; stacktrace_rules keeps empty
            // native frames too.
            out.push_back(Json::object());
            continue;
        }
        // The saved offset on top of this run's load address: start 0x5000 and offset 0x1a2b give
        // 0x6a2b, the same code in this process.
        const std::uintptr_t address = match->start + it->second;
        // The innermost frame is the faulting instruction itself; the others are return addresses.
        const bool innermost = it == frames.rbegin() + static_cast<std::ptrdiff_t>(frames.size() - 1);
        Json frame = names.frame(address, innermost ? address : address - 1);
        // The address is one of this run and says nothing about the crashed one; function, file
        // and line are what count.
        frame.erase("instruction_addr");
        out.push_back(std::move(frame));
    }
    return panic_event(std::move(out), time);
}

void report_pending_crash(const std::filesystem::path& data_dir)
{
    const auto path = data_dir / "crash-pending";
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // Sent or not, a crash is reported at most once.
    std::filesystem::remove(path, error);
    // Tested after the removal, so that a file from before consent was withdrawn does not stay on
    // disk.
    if (!switched_on()) return;
    if (auto event = read_pending_crash(text)) capture_event(std::move(*event));
}

void register_debug_commands(lib::CommandTable& table)
{
    table.add("debug_crash", lib::CommandKind::sync, [](lib::Invocation& call) -> lib::CommandResult {
        auto kind = KORVEL_TRY(call.args.text("kind"));
        if (kind != "segv" && kind != "abort" && kind != "terminate")
            return std::unexpected(lib::Rejection::text("kind must be segv, abort or terminate"));
        // Off the command's own thread, so that the reply is not what decides when the process goes.
        std::thread([kind] {
            // A raised signal takes the same way as a real fault: the handler writes the file and
            // the next start reports it. "terminate" instead goes through on_terminate, which
            // reports before the abort.
            if (kind == "segv") {
                ::raise(SIGSEGV);
            } else if (kind == "abort") {
                std::abort();
            } else {
                std::terminate();
            }
        }).detach();
        return lib::Json(nullptr);
    });
}

} // namespace crash_reporting
