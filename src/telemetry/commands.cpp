// The page's commands: usage signals and the consent switch.
#include <exception>
#include <future>

#include "crash_reporting/crash_reporting.h"
#include "lib/settings/settings.h"
#include "telemetry/consent_gate.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace {

// One save at a time for send_signal; the page sends without waiting.
std::mutex signal_save_lock;

// Blocks the calling thread until the pool has run the work. An exception from the work, or a task
// destroyed before it ran, gives nullopt, so the caller learns that it failed but not why.
template <class T> std::optional<T> on_blocking_pool(runtime::TaskPool& pool, std::function<T()> work)
{
    // std::function needs a copyable callable and a packaged_task can only be moved, hence the
    // shared pointer.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto future = task->get_future();
    pool.spawn(std::function<void()>([task] { (*task)(); }));
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

void register_commands(lib::CommandTable& table)
{
    table.add("send_signal", lib::CommandKind::async, [](lib::Invocation& call) -> lib::CommandResult {
        auto kind = KORVEL_TRY(call.args.text("kind"));
        using TextMap = std::vector<std::pair<std::string, std::string>>;
        auto payload = KORVEL_TRY(call.args.required<TextMap>("payload", lib::decode::text_map));
        auto value = KORVEL_TRY(call.args.optional<double>("floatValue", lib::decode::number));
        auto telemetry = KORVEL_TRY(call.state<Telemetry>("telemetry"));
        if (telemetry->record_signal(std::move(kind), payload, value)) {
            // Held until the worker is done, since on_blocking_pool waits, so a burst of signals
            // saves one after another.
            std::lock_guard lock(signal_save_lock);
            (void)on_blocking_pool<bool>(call.app.runtime().blocking, [telemetry] {
                telemetry->save_queue();
                return true;
            });
        }
        return lib::Json(nullptr);
    });

    table.add("get_crash_reporting_state", lib::CommandKind::sync, [](lib::Invocation& call) -> lib::CommandResult {
        auto epoch = KORVEL_TRY(call.args.text("rendererEpoch"));
        // Reading the state is also what opens a session: set_telemetry_enabled is refused until
        // its epoch has been registered here. A rejected epoch is ignored and the state still goes
        // back.
        auto gate = KORVEL_TRY(call.state<ConsentWriteGate>("gate"));
        (void)gate->register_session(epoch);
        auto user = crash_reporting::configured_user();
        lib::Json out = lib::Json::object();
        // The id alone is not consent: with the switch off the page still gets the id, beside
        // consented false.
        out["consented"] = user.has_value() && crash_reporting::switched_on();
        out["anonymous_id"] = user ? lib::Json(*user) : lib::Json(nullptr);
        return out;
    });

    table.add("set_telemetry_enabled", lib::CommandKind::async, [](lib::Invocation& call) -> lib::CommandResult {
        auto enabled = KORVEL_TRY(call.args.boolean("enabled"));
        auto generation = KORVEL_TRY(call.args.u64("generation"));
        auto epoch = KORVEL_TRY(call.args.text("rendererEpoch"));
        auto& app = call.app;
        // Two layers of failure: the outer optional is empty when the worker threw, the inner
        // result carries the gate's own refusal. Capturing app by reference works because this
        // handler waits for the worker.
        auto outcome = on_blocking_pool<lib::Result<ConsentResult>>(
            app.runtime().blocking, [&app, enabled, generation, epoch]() -> lib::Result<ConsentResult> {
                auto store = app.state().get<settings::SettingsStore>();
                auto gate = app.state().get<ConsentWriteGate>();
                if (!store || !gate) throw std::runtime_error("consent state is not registered");
                return gate->apply(*store, app.state().get<Telemetry>().get(), epoch, enabled, generation);
            });
        if (!outcome) return lib::refuse(lib::AppError::io("Privacy settings worker stopped"));
        if (!*outcome) return lib::refuse(outcome->error());
        lib::Json out = lib::Json::object();
        out["applied"] = (*outcome)->applied;
        // The gate's generation, not always the requested one: with 7 admitted, a request for 5
        // answers applied false and generation 7.
        out["generation"] = (*outcome)->generation;
        return out;
    });
}

} // namespace telemetry
