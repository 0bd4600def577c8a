#pragma once

namespace corvane {

class AuthNotifier;
class SettingsNotifier;
class LocaleNotifier;
class SendModeNotifier;

// The app-wide stores, each created on first use over the app's profile
// (Profile::app()) and living until the program ends. Tests and the CLI build
// their own instances instead.
AuthNotifier &authProvider();
SettingsNotifier &settingsProvider();
LocaleNotifier &localeProvider();
SendModeNotifier &sendModeProvider();

} // namespace corvane
