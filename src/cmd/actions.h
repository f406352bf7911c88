// The actions of the commands, one per command that has one, each in the file
// of its command. An action takes the positional arguments, returns nothing and
// handles its own failures: a fatal log line (status 1) or a logged error.
#pragma once

#include <string>
#include <vector>

namespace vesk::cmd {

using Args = std::vector<std::string>;

// Marks the running command as failed after an error it has logged and gone
// on from: the process then ends with status 1 once the action returns.
void SetFailed();
bool Failed();

// The --values flag of `config keys`.
extern bool ConfigKeysValues;
// `config keys --markdown` (hidden): print the settings page instead.
extern bool ConfigKeysMarkdown;
// The --json flag of `control read`, `control listen` and `control listenfor`:
// posts in their compact JSON form, nothing else on standard output.
extern bool ControlJSON;

// The settings bootstrap: the persistent pre-run step of `start` and `control`.
void SettingsBootstrap(const Args& args);

void ConfigAction(const Args& args);
void ConfigGetAction(const Args& args);
void ConfigKeysAction(const Args& args);
void ConfigSetAction(const Args& args);
void ConfigShowAction(const Args& args);
void InitAction(const Args& args);

void DownloadAction(const Args& args);
void GoodbyeAction(const Args& args);
void HelloAction(const Args& args);
void ListenAction(const Args& args);
void ListenforAction(const Args& args);
void PostAction(const Args& args);
void ReadAction(const Args& args);

void StartAction(const Args& args);
void MasAction(const Args& args);
// Puts the Python client package of this checkout on PYTHONPATH for the
// programs started afterwards, unless `python` (when given) imports one.
void OfferPythonPackage(const std::string& python);
void MonitorAction(const Args& args);
void RunnerAction(const Args& args);
void ServerAction(const Args& args);

void McpAction(const Args& args);

void IntegrationAction(const Args& args);
void UpdownAction(const Args& args);
void VersionAction(const Args& args);

}  // namespace vesk::cmd
