/*
 * Defines the template instances that the header declares extern.
 */
#include "support/template_instances.h"

// Without `extern`, the same list emits code here.
TARNLEX_TEMPLATE_INSTANCES(template)
