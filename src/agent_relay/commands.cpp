// The agent relay's commands. Arguments are camelCase; optional ones may be
// absent or null. Every failure is an AppError {code, message}, except
// arguments that do not decode, which get the dispatcher's plain text.
//
//   llm_chat {messages: ChatMessage[], tools?: object[] | null, runId?: string | null}
//     -> {content: string | null, tool_calls: ToolCall[], tools_unsupported: boolean,
//         generation: {id, receipt, receiptExpiresAt, model: string | null} | null}
//     ChatMessage = {role, content?, tool_calls?: ToolCall[], tool_call_id?}
//     ToolCall = {id, type? ("function"), function: {name, arguments (JSON text)}}
//   web_search {query: string, recencyDays?: u32 | null, domainType?: string | null, runId?: string | null}
//     -> {query, results: [{title, url, site, snippet}] (at most 6), truncated: boolean}
//   web_fetch {url: string, runId?: string | null}
//     -> {url, title, text (at most 10,000 characters), truncated: boolean}
//   cancel_run {runId: string} -> null (synchronous; an unknown run id changes nothing)
//   get_search_availability {} -> boolean
#include "agent_relay/agent_relay.h"
#include "lib/deployment.h"

namespace web {

namespace {

using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

struct Shared {
    std::shared_ptr<settings::SettingsStore> store;
    std::shared_ptr<auth::CredentialVault> vault;
    std::shared_ptr<auth::AuthClient> client;
};

lib::Decoded<Shared> shared_state(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
    auto vault = KORVEL_TRY(call.state<auth::CredentialVault>("vault"));
    auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
    return Shared {std::move(store), std::move(vault), std::move(client)};
}

SearchApi search_api(Invocation& call)
{
    const auto& deployment = call.app.deployment();
    return {deployment.search_api_url, deployment.allow_loopback_http};
}

} // namespace

void register_commands(lib::CommandTable& table)
{
    table.add("llm_chat", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto state = KORVEL_TRY(shared_state(call));
        auto messages = KORVEL_TRY(call.args.required<std::vector<ChatMessage>>("messages", read_messages));
        auto tools = KORVEL_TRY(call.args.optional<std::vector<lib::Json>>("tools", lib::decode::list));
        auto run_id = KORVEL_TRY(call.args.optional_text("runId"));
        std::optional<std::vector<Json>> offered;
        if (tools) offered = std::vector<Json>(tools->begin(), tools->end());
        auto reply = chat_completion(*state.store, *state.vault, *state.client, messages, offered, std::move(run_id));
        if (!reply) return lib::refuse(reply.error());
        return to_json(*reply);
    });
    table.add("web_search", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto state = KORVEL_TRY(shared_state(call));
        SearchQuery query;
        query.query = KORVEL_TRY(call.args.text("query"));
        query.recency_days = KORVEL_TRY(call.args.optional<std::uint32_t>("recencyDays", lib::decode::u32));
        query.domain_type = KORVEL_TRY(call.args.optional_text("domainType"));
        auto run_id = KORVEL_TRY(call.args.optional_text("runId"));
        auto reply = search(*state.store, *state.vault, *state.client, search_api(call), query, std::move(run_id));
        if (!reply) return lib::refuse(reply.error());
        return to_json(*reply);
    });
    table.add("web_fetch", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto state = KORVEL_TRY(shared_state(call));
        auto url = KORVEL_TRY(call.args.text("url"));
        auto run_id = KORVEL_TRY(call.args.optional_text("runId"));
        auto page = fetch_page(*state.store, *state.vault, *state.client, search_api(call), url, std::move(run_id));
        if (!page) return lib::refuse(page.error());
        return to_json(*page);
    });
    table.add("cancel_run", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto run_id = KORVEL_TRY(call.args.text("runId"));
        http::cancel_requests_of_run(run_id);
        return lib::Json(nullptr);
    });
    table.add("get_search_availability", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto state = KORVEL_TRY(shared_state(call));
        return lib::answer(search_availability(*state.store, *state.vault, *state.client));
    });
}

} // namespace web
