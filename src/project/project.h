// The project directory: a directory holding an entry named .vesk, with the
// settings file .vesk/config.yaml inside it. Creating a project, finding it
// from the working directory, reading its settings file into the settings
// store and saving the store back.
//
// The two failures that end the process (InitializeDir, ReadConfig) are
// written by the plain date-prefixed logger. Main thread only: these
// operations run before any other thread of a command exists.
#pragma once

#include <string>

#include "base/error.h"
#include "config/store.h"

namespace vesk::project {

// "not a vesk project (or any of the parent directories): .vesk"
extern const char* const kNotAProject;

// The working directory: $PWD when it is an absolute path that names the
// current directory (so a directory reached through a symbolic link keeps the
// link's path), else the absolute path the system reports. Fails, e.g. with
// "getcwd: no such file or directory", when the directory has been removed.
Result<std::string> WorkingDir();

// Makes `d` a project: creates d/.vesk (mode 0775 less the umask) and writes
// the file of defaults into it, then prints "Initialized empty vesk project
// in <d/.vesk>" and "see 'vesk config --help' for more info". Returns only on
// success; any failure (.vesk already there, the file not writable) ends the
// process with "initialization failed: " and the failure's text.
void InitializeDir(const std::string& d, config::Store& store = config::Settings());

// Names `config_path` (unless empty) as the store's file, switches on the
// environment layer and reads the file. A missing, unreadable or invalid file
// ends the process with "no config file (is the project initialized?)".
void ReadConfig(const std::string& config_path, config::Store& store = config::Settings());

// Finds the settings file with GetConfigPath and writes the store to it.
Status SaveConfig(config::Store& store = config::Settings());

// <project directory>/.vesk/config.yaml, or GetProjectDir's error.
Result<std::string> GetConfigPath();

// Whether `dirpath` holds an entry named .vesk (a directory, a file, or a link
// to an existing entry). Any failure to look gives false.
bool IsVeskProject(const std::string& dirpath);

// The nearest directory, from the working directory up, that holds .vesk.
// The walk is textual: it takes the working directory's path apart element by
// element and resolves no links; the root "/" is never examined. Fails with
// kNotAProject, or when the working directory cannot be determined.
Result<std::string> GetProjectDir();

// Lexical path helpers (no file-system access): Clean removes duplicate
// slashes, "." elements and ".." after a name; Dir is the cleaned path
// without its last element.
std::string CleanPath(const std::string& path);
std::string DirPath(const std::string& path);

}  // namespace vesk::project
