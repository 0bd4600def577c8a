#pragma once

namespace corvane {

struct RelayAddress;
class AuthNotifier;
class ChatNotifier;
class SettingsNotifier;
class LocaleNotifier;
class SendModeNotifier;

// The app-wide stores, each created on first use over the app's profile
// (Profile::app()) and living until the program ends. Tests and the CLI build
// their own instances instead.
AuthNotifier &authProvider();
ChatNotifier &chatProvider();
SettingsNotifier &settingsProvider();
LocaleNotifier &localeProvider();
SendModeNotifier &sendModeProvider();

// The relay the app-wide chat store talks to ("--relay"); the build's address
// until set. Set it before chatProvider() is first used.
void setAppRelayAddress(const RelayAddress &address);

} // namespace corvane
