#include "support/version.hpp"
