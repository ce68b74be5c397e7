// korvel-fake-service: the scriptable fake service for the harness tests.
// Prints {"port": N}, then answers one JSON line per request line on stdin:
//   {"script": {"method", "target", "status", "body" (JSON) or "text", "contentType", "delayMs", "stallMs",
//               "chunked", "times", "file", "declaredLength", "sizeChange", "flipAt", "pieceBytes",
//               "pieceDelayMs", "headers" (object), "bodyContains", "hold"}}
//   {"release": "name"} -> {"released": true}   lets replies held under "name" go
//   {"log": true}  -> {"log": [{"method", "target", "headers", "body"}]}
//   {"documents": {"config": {...}}} -> {"configured": true}   the document service's settings
//   {"documents": {"fault": {...}}}  -> {"faulted": true}      a fault for N requests
//   {"documents": {"state": true}}   -> {"state": {...}}       everything it stores
// (document_service.h describes the three objects.)
//   {"product": {"config": {...}}} -> {"configured": true}   switches the product service's state on
//   {"product": {"state": true}}   -> {"state": {...}}       its statuses, ratings and feedback
// (product_service.h describes both.)
// It ends when stdin closes, or by itself after its lifetime. With
// --tls CERT KEY (PEM files) it answers https instead of http.
#include <iostream>
#include <nlohmann/json.hpp>

#include "document_service.h"
#include "fake_service.h"
#include "product_service.h"

int main(int argc, char** argv)
{
    using nlohmann::json;
    std::optional<fakes::FakeService::Tls> tls;
    if (argc == 4 && std::string(argv[1]) == "--tls") {
        tls = fakes::FakeService::Tls {argv[2], argv[3]};
    } else if (argc != 1) {
        std::cerr << "usage: korvel-fake-service [--tls CERT KEY]\n";
        return 2;
    }
    fakes::FakeService service(std::chrono::seconds(300), 5000, tls);
    std::cout << json {{"port", service.port()}}.dump() << '\n' << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            std::cout << json {{"error", "not a JSON object"}}.dump() << '\n' << std::flush;
            continue;
        }
        if (auto script = request.find("script"); script != request.end()) {
            fakes::Reply reply;
            reply.status = script->value("status", 200);
            if (script->contains("text"))
                reply.body = (*script)["text"].get<std::string>();
            else
                reply.body = script->value("body", json::object()).dump();
            reply.delay = std::chrono::milliseconds(script->value("delayMs", 0));
            reply.body_stall = std::chrono::milliseconds(script->value("stallMs", 0));
            reply.content_type = script->value("contentType", std::string("application/json"));
            reply.chunked = script->value("chunked", false);
            reply.file = script->value("file", std::string());
            if (script->contains("declaredLength"))
                reply.declared_length = (*script)["declaredLength"].get<std::uint64_t>();
            reply.size_change = script->value("sizeChange", 0LL);
            if (script->contains("flipAt")) reply.flip_at = (*script)["flipAt"].get<std::uint64_t>();
            reply.piece_bytes = script->value("pieceBytes", std::size_t(64 * 1024));
            reply.piece_delay = std::chrono::milliseconds(script->value("pieceDelayMs", 0));
            const json headers = script->value("headers", json::object());
            for (const auto& [name, value] : headers.items())
                reply.headers.emplace_back(name, value.get<std::string>());
            reply.when_body_contains = script->value("bodyContains", std::string());
            reply.hold = script->value("hold", std::string());
            service.script(script->value("method", "GET"), script->value("target", "/"), std::move(reply),
                script->value("times", 1));
            std::cout << json {{"scripted", true}}.dump() << '\n' << std::flush;
        } else if (auto documents = request.find("documents"); documents != request.end()) {
            auto& service_documents = service.documents();
            if (documents->contains("config")) {
                service_documents.configure((*documents)["config"]);
                std::cout << json {{"configured", true}}.dump() << '\n' << std::flush;
            } else if (documents->contains("fault")) {
                service_documents.add_fault((*documents)["fault"]);
                std::cout << json {{"faulted", true}}.dump() << '\n' << std::flush;
            } else {
                std::cout << json {{"state", service_documents.state()}}.dump() << '\n' << std::flush;
            }
        } else if (auto product = request.find("product"); product != request.end()) {
            if (product->contains("config")) {
                service.product().configure((*product)["config"]);
                std::cout << json {{"configured", true}}.dump() << '\n' << std::flush;
            } else {
                std::cout << json {{"state", service.product().state()}}.dump() << '\n' << std::flush;
            }
        } else if (auto release = request.find("release"); release != request.end() && release->is_string()) {
            service.release(release->get<std::string>());
            std::cout << json {{"released", true}}.dump() << '\n' << std::flush;
        } else if (request.contains("log")) {
            json log = json::array();
            for (const auto& r : service.log())
                log.push_back({{"method", r.method}, {"target", r.target}, {"headers", r.headers}, {"body", r.body}});
            std::cout << json {{"log", log}}.dump() << '\n' << std::flush;
        }
    }
    return 0;
}
