#include "app/version.hpp"
