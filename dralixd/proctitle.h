// The name a dralixd process shows in ps: "dralixd: NAME" for a worker.
#pragma once

// Called first thing in main: makes the room of the command line and the
// environment available for set_proc_title (the environment is copied).
void init_proc_title(int argc, char** argv);

// Shows `title` as the process's command line (cut to the room there is)
// and as its short name (cut to 15 characters).
void set_proc_title(const char* title);
