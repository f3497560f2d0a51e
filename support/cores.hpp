#pragma once
// How many processor cores this process may run on: the cores of its affinity mask (what
// `taskset`, a container's cpuset or a service manager leaves it), not the machine's count.
// Thread counts sized by the machine would oversubscribe a process confined to a few cores.
#include <cstddef>

namespace lorimet::support {

// The number of cores in the calling thread's affinity mask, at least 1; the machine's count
// when the mask cannot be read.
std::size_t usable_cores();

}  // namespace lorimet::support
