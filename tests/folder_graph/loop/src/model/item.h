#pragma once
#include "app/config.h"
