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

// The supervisor's process id file in the runtime folder.
constexpr const char* SUPERVISOR_PID_NAME = "dralixd.pid";

// The account the packaged service runs as (the unit's User= and Group=),
// fixed by the build; the environment may name another (a name or a user
// id; tests that run a daemon under an account of their own do). It is
// read only in a process without raised privileges (secure_getenv).
constexpr const char* SERVICE_ACCOUNT_ENV = "DRALIX_SERVICE_ACCOUNT";

// $DRALIX_SERVICE_ACCOUNT when set and not empty, else the build's name
// ("dralixd" unless configured otherwise).
std::string service_account();

// The other files of the runtime folder, each named here once: the entries
// the supervisor serves; one state file per printer (NAME.state); one mark
// per device or device server's word (line-ID.mark: the device number in
// hex, or the escaped word); one lock per device server's word
// (link-WORD.lock). Names and words are escaped as escaped_file_name
// (state.h) does.
constexpr const char* SERVED_FILE_NAME = "dralixd.served";
constexpr const char* STATE_FILE_SUFFIX = ".state";
constexpr const char* LINE_MARK_PREFIX = "line-";
constexpr const char* LINE_MARK_SUFFIX = ".mark";
constexpr const char* LINK_LOCK_PREFIX = "link-";
constexpr const char* LINK_LOCK_SUFFIX = ".lock";

// $DRALIX_CONF_DIR when set and not empty, else the installed service's
// configuration folder (/etc/dralixd in a /usr install).
std::string default_conf_dir();

// default_conf_dir() + "/arq_conf.dat".
std::string default_conf_file();

