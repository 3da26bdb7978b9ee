#pragma once

namespace vorn {

// Raises this process's soft limit of open files to its hard limit, so that
// connections held by others on the loopback servers cannot use up the
// descriptors the rest of the program needs. Failure changes nothing.
// Call before any thread starts.
void raise_open_file_limit();

// In a child between its start and its exec: gives it back the limit the
// program was started with (the raised one is the program's own, not what
// the programs it runs expect). Only a system call, so safe after fork.
void restore_given_open_file_limit();
// The same as a GLib child setup function (GSpawnChildSetupFunc), for
// children that GLib or GIO start.
void restore_given_open_file_limit_setup(void* unused);

}  // namespace vorn
