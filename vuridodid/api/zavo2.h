// The zavo2 client API: the one header the plug-in's adapter includes.
#pragma once

#include "zavo2_api.h"
#include "zavo2_buffer.h"
#include "zavo2_handle.h"
#include "zavo2_retrieve.h"
#include "zavo2_store.h"
