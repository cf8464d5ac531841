#pragma once
#include "filters/look.h"
