// The Secret Service backend of the credential vault (libsecret, opened on first use).
#include <memory>
#include <mutex>

#include "platform/secret_backend.h"
#include "platform/secret_library.h"

namespace platform {

namespace {

// Items carry the service and the entry name; libsecret adds the schema name,
// so only items this program stored can ever match.
const SecretSchema kSchema = {
    "com.harrowfields.korvel.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The deleters below call through secret(), which aborts if the library is not loaded. That cannot
// happen here: unique_ptr skips null pointers, and a non-null one can only have come from the
// loaded library.
struct GErrorFree {
    void operator()(GError* e) const { secret().g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { secret().g_object_unref(o); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { secret().g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret().secret_value_unref(v); }
};
// Drops the reference held on each item as well as the list nodes, so an item taken from the list
// must not be used after the list is gone.
struct ItemListFree {
    void operator()(GList* list) const { secret().g_list_free_full(list, secret().g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Copes with a call that failed without setting an error or a message.
std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// Only this one sets `opening`: it is for failures before any session with the store exists. The
// next two report failures after that point.
SecretFailure unreachable(std::string what) { return {true, "Couldn't access platform secure storage: " + what}; }
SecretFailure inaccessible(std::string what) { return {false, "Couldn't access platform secure storage: " + what}; }
SecretFailure store_failure(std::string what) { return {false, "Platform secure storage failure: " + what}; }

AttributesPtr attributes_of(const SecretEntry& entry)
{
    // The table borrows the texts; `entry` outlives every call below.
    AttributesPtr table(secret().g_hash_table_new(secret().g_str_hash, secret().g_str_equal));
    // The names must match those in kSchema. The casts only satisfy GLib's untyped parameters; the
    // table has no destroy functions, so freeing it leaves the texts alone.
    secret().g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    secret().g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
    return table;
}

// Each operation takes the mutex, opens a service of its own and only then touches other libsecret
// functions. open() must come first, since it loads the library that secret() needs. The results
// are held in owning pointers, so every early return releases them.
class SecretServiceBackend final : public SecretBackend {
public:
    std::expected<std::optional<std::string>, SecretFailure> read(const SecretEntry& entry) override
    {
        std::lock_guard lock(mutex_);
        auto service = open();
        if (!service) return std::unexpected(service.error());
        // The secrets have to be asked for in the search; otherwise the items arrive without them
        // and the read below finds no value.
        auto items = matching_items(service->get(), entry, SECRET_SEARCH_LOAD_SECRETS);
        if (!items) return std::unexpected(items.error());
        // GLib represents an empty list as a null pointer, so this is the case where nothing
        // matched. It is reached only after the search succeeded and no item stayed locked.
        if (!*items) return std::nullopt;
        // With several matches there is no telling which one is meant, so the read fails and names
        // them instead of picking one.
        if (secret().g_list_length(items->get()) > 1) return std::unexpected(ambiguous(items->get()));
        // Borrowed from `items`, which stays alive until the function returns.
        auto* item = static_cast<SecretItem*>(items->get()->data);
        ValuePtr value(secret().secret_item_get_secret(item));
        if (!value) return std::unexpected(store_failure("the stored secret could not be loaded"));
        gsize length = 0;
        const gchar* bytes = secret().secret_value_get(value.get(), &length);
        // The length is passed because the bytes may contain a zero; the validation refuses one,
        // as well as malformed UTF-8.
        if (!secret().g_utf8_validate_len(bytes, length, nullptr))
            return std::unexpected(SecretFailure {false, "Data is not UTF-8 encoded"});
        // The bytes belong to `value`, so they are copied before it is released.
        return std::string(bytes, length);
    }

    std::expected<void, SecretFailure> write(const SecretEntry& entry, std::string_view value) override
    {
        std::lock_guard lock(mutex_);
        auto service = open();
        if (!service) return std::unexpected(service.error());
        // The explicit size matters because a string_view need not end in a zero byte.
        ValuePtr stored_value(secret().secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        auto attributes = attributes_of(entry);
        GError* raw = nullptr;
        // An item in the default collection with the same attributes is replaced. The label is not
        // among the attributes, so a changed label does not create a second entry.
        gboolean stored = secret().secret_service_store_sync(service->get(), &kSchema, attributes.get(),
            SECRET_COLLECTION_DEFAULT, entry.label.c_str(), stored_value.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (!stored) return std::unexpected(store_failure(error_text(error.get())));
        return {};
    }

    std::expected<void, SecretFailure> remove(const SecretEntry& entry) override
    {
        std::lock_guard lock(mutex_);
        auto service = open();
        if (!service) return std::unexpected(service.error());
        // Deleting needs no secret texts, so they are not loaded.
        auto items = matching_items(service->get(), entry, SECRET_SEARCH_NONE);
        if (!items) return std::unexpected(items.error());
        // Deletes every match, so it also clears duplicates that make read fail as ambiguous. An
        // empty list skips the loop and counts as success. The first failure stops it, and items
        // deleted before that stay deleted.
        for (GList* node = items->get(); node; node = node->next) {
            // Fresh for each item, because GLib expects the error pointer to be null when a call
            // starts.
            GError* raw = nullptr;
            gboolean deleted = secret().secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw);
            ErrorPtr error(raw);
            if (!deleted) return std::unexpected(store_failure(error_text(error.get())));
        }
        return {};
    }

private:
    // Loads the library if needed and connects to the service, including the session through which
    // secrets are transferred. Both kinds of failure come back with `opening` set.
    std::expected<ServicePtr, SecretFailure> open()
    {
        if (const auto& loaded = load_secret(); !loaded) return std::unexpected(unreachable(loaded.error()));
        GError* raw = nullptr;
        SecretService* service = secret().secret_service_open_sync(
            secret().secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        ErrorPtr error(raw);
        if (!service) return std::unexpected(unreachable(error_text(error.get())));
        return ServicePtr(service);
    }

    // Every item of the entry, locked ones included, after trying to unlock
    // them. An item that stays locked is a failure: it could hold the entry,
    // and "nothing found" would then be a lie.
    std::expected<ItemList, SecretFailure> matching_items(
        SecretService* service, const SecretEntry& entry, SecretSearchFlags extra)
    {
        auto attributes = attributes_of(entry);
        GError* raw = nullptr;
        // Without SECRET_SEARCH_ALL the search would stop at one match, and read could not notice
        // duplicates. Unlocking may show the user a prompt.
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
        GList* found = secret().secret_service_search_sync(service, &kSchema, attributes.get(), flags, nullptr, &raw);
        ErrorPtr error(raw);
        // The error decides, not the list, since a null list is also the valid answer for no
        // match.
        if (error) {
            secret().g_list_free_full(found, secret().g_object_unref);
            return std::unexpected(store_failure(error_text(error.get())));
        }
        ItemList items(found);
        for (GList* node = items.get(); node; node = node->next)
            if (secret().secret_item_get_locked(static_cast<SecretItem*>(node->data)))
                return std::unexpected(inaccessible("the keyring that holds this entry is locked"));
        return items;
    }

    // Lists the labels so that the user can find the entries in a keyring tool: two items labelled
    // A and B give "Entry is matched by 2 credentials: A, B".
    static SecretFailure ambiguous(GList* items)
    {
        std::string labels;
        for (GList* node = items; node; node = node->next) {
            // The label is a newly allocated string that has to be freed here, and it may be null.
            gchar* label = secret().secret_item_get_label(static_cast<SecretItem*>(node->data));
            if (!labels.empty()) labels += ", ";
            labels += label ? label : "";
            secret().g_free(label);
        }
        return {
            false, "Entry is matched by " + std::to_string(secret().g_list_length(items)) + " credentials: " + labels};
    }

    // libsecret's blocking calls each spin a private main loop; one at a time keeps them apart.
    std::mutex mutex_;
};

} // namespace

// Creating the backend does not load libsecret; the first read, write or remove does.
std::unique_ptr<SecretBackend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

} // namespace platform
