// Same floor and below: allowed.
#include "core/log.h"
#include "platform/clock.h"
