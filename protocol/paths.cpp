// The default configuration folder: the environment's, else the install's.
#include "paths.h"

#include <cstdlib>

#ifndef DRALIXD_CONF_DIR
#error "DRALIXD_CONF_DIR: the installed configuration folder, set by the build"
#endif
#ifndef DRALIXD_USER
#error "DRALIXD_USER: the service's account, set by the build"
#endif

// Resolves the service's account and the default configuration folder and file, each taken from
// the environment when set and not empty, else from the build; nothing is cached, so a later call
// sees a changed environment.
std::string service_account() {
    const char* env = secure_getenv(SERVICE_ACCOUNT_ENV);
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(DRALIXD_USER);
}

std::string default_conf_dir() {
    const char* env = std::getenv(CONF_DIR_ENV);
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(DRALIXD_CONF_DIR);
}

std::string default_conf_file() { return default_conf_dir() + "/" + CONF_FILE_NAME; }
