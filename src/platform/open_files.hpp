#pragma once

namespace vorn {

// Raises this process's soft limit of open files to its hard limit, so that
// connections held by others on the loopback servers cannot use up the
// descriptors the rest of the program needs. Failure changes nothing.
void raise_open_file_limit();

}  // namespace vorn
