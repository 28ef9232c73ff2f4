// Placeholder: the layout reader lands here.
#include "orvane/layout.h"
