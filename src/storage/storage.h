// The store's public face: connections, the pool and the schema, the asset store and
// its file resolution, the statement helpers, the record rows and facets, and the
// write transaction.
#pragma once
#include "storage/store_core.h"

#include "storage/sql.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"
#include "storage/record_facets.h"
#include "storage/ai_write_context.h"
#include "storage/write_transaction.h"
#include "storage/assets.h"
#include "storage/record_filter.h"
#include "storage/record_page_cache.h"
