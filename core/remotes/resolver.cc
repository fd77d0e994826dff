#include "core/remotes/resolver.h"
