#pragma once
#include "wdm.h"
#include "nt/psinfo.h"
#include "nt/partition.h"
