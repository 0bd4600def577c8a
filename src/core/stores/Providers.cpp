/*
 * Each app-wide store is a function-local static. It is built on the first call, from the
 * process-wide storage and crypto instances, and later calls return the same object.
 */
#include "stores/Providers.h"

#include "crypto/CryptoFFI.h"
#include "storage/PreferencesStore.h"
#include "storage/SecureStorage.h"
#include "network/RelayAddress.h"
#include "stores/AuthNotifier.h"
#include "stores/chat/ChatNotifier.h"
#include "stores/LocaleNotifier.h"
#include "stores/SendModeNotifier.h"
#include "stores/SettingsNotifier.h"

namespace corvane {

AuthNotifier &authProvider()
{
    static AuthNotifier store(SecureStorage::instance(), PreferencesStore::instance(), CryptoFFI::instance());
    return store;
}

namespace {

RelayAddress &appRelayAddress()
{
    // The build's address is loaded on the first call, whether that call comes from
    // setAppRelayAddress or from chatProvider.
    static RelayAddress address = RelayAddress::fromBuild();
    return address;
}

} // namespace

void setAppRelayAddress(const RelayAddress &address)
{
    appRelayAddress() = address;
}

ChatNotifier &chatProvider()
{
    // The relay address is read only here, when the chat store is first built, so a later
    // setAppRelayAddress does not reach it.
    static ChatNotifier store(CryptoFFI::instance(), SecureStorage::instance(), PreferencesStore::instance(),
                              RelayClientOptions{.relay = appRelayAddress()});
    return store;
}

SettingsNotifier &settingsProvider()
{
    static SettingsNotifier store(PreferencesStore::instance());
    return store;
}

LocaleNotifier &localeProvider()
{
    static LocaleNotifier store(PreferencesStore::instance());
    return store;
}

SendModeNotifier &sendModeProvider()
{
    static SendModeNotifier store(PreferencesStore::instance());
    return store;
}

} // namespace corvane
