#pragma once
#include "media/clip.h"
#include "model/item.h"
