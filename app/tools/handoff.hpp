#pragma once
// Helpers of the handoff and briefing tools.
#include "app/upkeep/restate.hpp"
