// Where dralixd and its clients look by default: the configuration folder
// (with its environment override), the configuration file's name and the
// runtime folder. Every program of the project takes these from here.
#pragma once

#include <string>

// The configuration file's name inside the configuration folder (also the
// daemon's working folder).
constexpr const char* CONF_FILE_NAME = "arq_conf.dat";

// Environment variable naming another configuration folder for the
// client library, dralix-client and dralixctl.
constexpr const char* CONF_DIR_ENV = "DRALIX_CONF_DIR";

// The packaged service's runtime folder (the unit's RuntimeDirectory=).
constexpr const char* SERVICE_RUNTIME_DIR = "/run/dralixd";

// The runtime folder of a daemon started without systemd's
// RUNTIME_DIRECTORY, inside its working folder.
constexpr const char* LOCAL_RUNTIME_NAME = "dralixd.run";

// Environment variable naming another service account (a name or a user
// id) for the client library, read only in a process without raised
// privileges: tests that run a daemon under an account of their own.
constexpr const char* SERVICE_USER_ENV = "DRALIX_SERVICE_USER";

// The supervisor's process id file in the runtime folder.
constexpr const char* SUPERVISOR_PID_NAME = "dralixd.pid";

// $DRALIX_CONF_DIR when set and not empty, else the installed service's
// configuration folder (/etc/dralixd in a /usr install).
std::string default_conf_dir();

// default_conf_dir() + "/arq_conf.dat".
std::string default_conf_file();

// The account the installed service runs as, set by the build ("dralixd"
// unless configured otherwise).
const char* service_user_name();
