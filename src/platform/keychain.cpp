#include "platform/keychain.h"

#include "util/text.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace platform::keychain {
namespace {

    // Attributes only: the schema name is not matched, so items stored by secret-tool (whose
    // xdg:schema differs) are found, replaced and deleted like our own.
    const SecretSchema g_schema = {
        "org.sorvane.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };

    constexpr const char* CONTENT_TYPE = "text/plain";

    struct ErrorFree {
        void operator()(GError* e) const { g_error_free(e); }
    };
    using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

    struct ObjectUnref {
        void operator()(gpointer p) const { g_object_unref(p); }
    };
    using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

    struct HashUnref {
        void operator()(GHashTable* t) const { g_hash_table_unref(t); }
    };
    using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

    struct ValueUnref {
        void operator()(SecretValue* v) const { secret_value_unref(v); }
    };
    using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

    // Owns the items of a search.
    class Items {
    public:
        explicit Items(GList* list)
            : m_list(list)
        {
        }
        ~Items() { g_list_free_full(m_list, g_object_unref); }
        Items(const Items&) = delete;
        Items& operator=(const Items&) = delete;

        std::vector<SecretItem*> get() const
        {
            std::vector<SecretItem*> out;
            for (GList* l = m_list; l; l = l->next)
                out.push_back(static_cast<SecretItem*>(l->data));
            return out;
        }

    private:
        GList* m_list;
    };

    std::string access_failure(std::string_view detail)
    {
        return fmt::format("Couldn't access platform secure storage: {}", detail);
    }

    std::string platform_failure(std::string_view detail)
    {
        return fmt::format("Platform secure storage failure: {}", detail);
    }

    std::string message_of(GError* error)
    {
        if (!error)
            return "unknown error";
        g_dbus_error_strip_remote_error(error);
        if (error->message && *error->message)
            return error->message;
        return fmt::format("error code {}", error->code);
    }

    // The outcomes that mean the storage cannot be reached or opened, as opposed to a failure of
    // an operation on a reachable, open keyring.
    bool is_access_error(const GError* error)
    {
        if (error->domain == SECRET_ERROR)
            return error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT;
        if (error->domain == G_DBUS_ERROR) {
            switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            // gnome-keyring answers UnknownMethod for an object path that does not exist, which is
            // what a store into a keyring that was never created or unlocked gets.
            case G_DBUS_ERROR_UNKNOWN_METHOD:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
                return true;
            default:
                return false;
            }
        }
        if (error->domain == G_IO_ERROR)
            return error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_TIMED_OUT
                || error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_NOT_CONNECTED;
        return false;
    }

    std::string describe(GError* error)
    {
        bool access = error && is_access_error(error);
        std::string detail = message_of(error);
        return access ? access_failure(detail) : platform_failure(detail);
    }

    // The item is gone already (deleted concurrently): a delete has nothing left to do.
    bool is_missing_object(const GError* error)
    {
        return (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
            || (error->domain == G_DBUS_ERROR
                && (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT));
    }

    // Failing to reach the service at all (no session bus, a bus that cannot be autolaunched) is
    // always an access failure, whatever the error's domain.
    util::Result<ServicePtr> connect()
    {
        GError* raw = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
        ErrorPtr error(raw);
        if (!service)
            return util::fail(access_failure(message_of(error.get())));
        return ServicePtr(service);
    }

    AttributesPtr attributes(const std::string& service, const std::string& account)
    {
        return AttributesPtr(
            secret_attributes_build(&g_schema, "service", service.c_str(), "account", account.c_str(), nullptr));
    }

    util::Result<std::unique_ptr<Items>> search(SecretService* service, GHashTable* attrs, bool load_secrets)
    {
        int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
        if (load_secrets)
            flags |= SECRET_SEARCH_LOAD_SECRETS;
        GError* raw = nullptr;
        GList* list = secret_service_search_sync(
            service, &g_schema, attrs, static_cast<SecretSearchFlags>(flags), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) {
            g_list_free_full(list, g_object_unref);
            return util::fail(describe(error.get()));
        }
        return std::make_unique<Items>(list);
    }

    constexpr const char* LOCKED_DETAIL = "the keyring holding the item is locked";

    util::Result<void> delete_all(SecretService* service, GHashTable* attrs)
    {
        auto items = search(service, attrs, false);
        if (!items)
            return tl::unexpected(items.error());
        for (SecretItem* item : (*items)->get()) {
            if (secret_item_get_locked(item))
                return util::fail(access_failure(LOCKED_DETAIL));
            GError* raw = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &raw)) {
                ErrorPtr error(raw);
                if (error && is_missing_object(error.get()))
                    continue;
                return util::fail(describe(error.get()));
            }
        }
        return {};
    }

} // namespace

Entry::Entry(std::string service, std::string account)
    : m_service(std::move(service))
    , m_account(std::move(account))
{
}

util::Result<Entry> Entry::create(std::string service, std::string account)
{
    if (service.empty())
        return util::fail("Attribute service is invalid: cannot be empty");
    if (account.empty())
        return util::fail("Attribute account is invalid: cannot be empty");
    return Entry(std::move(service), std::move(account));
}

util::Result<void> Entry::set_password(std::string_view password) const
{
    auto service = connect();
    if (!service)
        return tl::unexpected(service.error());
    auto attrs = attributes(m_service, m_account);

    // Store first: the Secret Service replaces the data of an item of our schema with these
    // attributes in place, so a complete item exists at every instant (a kill between steps leaves
    // the old value or the new one, never none).
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), CONTENT_TYPE));
    std::string label = fmt::format("{} ({})", m_account, m_service);
    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(
        service->get(), &g_schema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored)
        return util::fail(describe(error.get()));

    // Then remove every other match: one planted by another tool (another schema name) would
    // survive beside ours and could win a lookup. The item kept is the newest of our schema that
    // holds the new data.
    auto items = search(service->get(), attrs.get(), true);
    if (!items)
        return tl::unexpected(items.error());
    auto found = (*items)->get();
    SecretItem* kept = nullptr;
    for (SecretItem* item : found) {
        // A copy of the name, ours to free.
        std::unique_ptr<gchar, decltype(&g_free)> schema(secret_item_get_schema_name(item), &g_free);
        if (!schema || std::string_view(schema.get()) != g_schema.name || secret_item_get_locked(item))
            continue;
        ValuePtr secret(secret_item_get_secret(item));
        gsize length = 0;
        const gchar* data = secret ? secret_value_get(secret.get(), &length) : nullptr;
        if (!data || std::string_view(data, length) != password)
            continue;
        if (!kept || secret_item_get_modified(item) > secret_item_get_modified(kept))
            kept = item;
    }
    // Without our item in sight nothing is removed: a stray match costs less than a lost value.
    if (!kept)
        return {};
    for (SecretItem* item : found) {
        if (item == kept)
            continue;
        if (secret_item_get_locked(item))
            return util::fail(access_failure(LOCKED_DETAIL));
        GError* raw_delete = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &raw_delete)) {
            ErrorPtr delete_error(raw_delete);
            if (delete_error && is_missing_object(delete_error.get()))
                continue;
            return util::fail(describe(delete_error.get()));
        }
    }
    return {};
}

util::Result<std::optional<std::string>> Entry::get_password() const
{
    auto service = connect();
    if (!service)
        return tl::unexpected(service.error());
    auto attrs = attributes(m_service, m_account);
    auto items = search(service->get(), attrs.get(), true);
    if (!items)
        return tl::unexpected(items.error());

    auto found = (*items)->get();
    if (found.empty())
        return std::nullopt;
    SecretItem* best = nullptr;
    for (SecretItem* item : found) {
        if (secret_item_get_locked(item))
            continue;
        if (!best || secret_item_get_modified(item) > secret_item_get_modified(best))
            best = item;
    }
    if (!best)
        return util::fail(access_failure(LOCKED_DETAIL));

    ValuePtr value(secret_item_get_secret(best));
    if (!value)
        return util::fail(platform_failure("the item's secret could not be loaded"));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    std::string text(data ? data : "", data ? length : 0);
    if (!util::text::is_valid_utf8(text))
        return util::fail("Data is not UTF-8 encoded");
    return text;
}

util::Result<void> Entry::delete_password() const
{
    auto service = connect();
    if (!service)
        return tl::unexpected(service.error());
    auto attrs = attributes(m_service, m_account);
    return delete_all(service->get(), attrs.get());
}

} // namespace platform::keychain
