// Placeholder: the converters land here.
#include "orvane/converters.h"
