#pragma once

#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>

// Generic password items in the user's keyring through the Secret Service (libsecret).
// Items carry the attributes `service` and `account`, matched without the schema name, so
// `secret-tool lookup service S account A` finds them and items planted by secret-tool are found.
//
// Failure texts are ready to show:
//   "Attribute {} is invalid: {}"                   the handle could not be formed
//   "Couldn't access platform secure storage: {}"   no session bus, no Secret Service on it, or a
//                                                   locked or missing collection
//   "Data is not UTF-8 encoded"                     the stored data is not text
//   "Platform secure storage failure: {}"           every other failure of the service
// An item that does not exist is no failure: a get returns no value and a delete succeeds.
//
// Every call blocks on D-Bus (tens of milliseconds); callable from any thread.
namespace platform::keychain {

class Entry {
public:
    // Fails when the service or the account is empty; touches nothing.
    [[nodiscard]] static util::Result<Entry> create(std::string service, std::string account);

    // Replaces the data of every item with this service and account by one new item in the
    // default collection.
    [[nodiscard]] util::Result<void> set_password(std::string_view password) const;

    // The data of the item as UTF-8 text; when several items match (one planted by another tool),
    // the most recently modified one.
    [[nodiscard]] util::Result<std::optional<std::string>> get_password() const;

    // Removes every item with this service and account.
    [[nodiscard]] util::Result<void> delete_password() const;

    const std::string& service() const { return m_service; }
    const std::string& account() const { return m_account; }

private:
    Entry(std::string service, std::string account);

    std::string m_service;
    std::string m_account;
};

} // namespace platform::keychain
