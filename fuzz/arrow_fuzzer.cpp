// Reads arbitrary bytes as flattened rows (split at newlines) into a column
// store, exports it as Arrow arrays, and reads the export back as JSON rows
// through a one-batch stream. The export of any store the reader accepted
// must be well-formed (the reader checks every offset, length and buffer
// before it reads), give one row per stored row, and be released exactly
// once. The first bytes also drive the temporal texts over every unit, which
// must either write a text or refuse the value, never read or overflow
// outside it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "arrow/c_data.h"
#include "arrow/json_rows.h"
#include "arrow/table_export.h"
#include "arrow/temporal.h"
#include "table/column_store.h"

namespace {

using plyfold::arrow::TimeUnit;

// A stream that hands out one schema and one batch it was given.
struct OneBatch {
  ArrowSchema schema{};
  ArrowArray array{};
  bool schema_given = false;
  bool array_given = false;
};

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* batch = static_cast<OneBatch*>(stream->private_data);
  if (batch->schema_given) return EINVAL;
  *out = batch->schema;
  batch->schema.release = nullptr;
  batch->schema_given = true;
  return 0;
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* batch = static_cast<OneBatch*>(stream->private_data);
  if (batch->array_given) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  *out = batch->array;
  batch->array.release = nullptr;
  batch->array_given = true;
  return 0;
}

const char* get_last_error(ArrowArrayStream*) { return nullptr; }

void release_stream(ArrowArrayStream* stream) {
  auto* batch = static_cast<OneBatch*>(stream->private_data);
  if (batch->schema.release != nullptr) batch->schema.release(&batch->schema);
  if (batch->array.release != nullptr) batch->array.release(&batch->array);
  stream->release = nullptr;
}

void drive_temporal(const uint8_t* data, size_t size) {
  if (size < 9) return;
  int64_t value = 0;
  std::memcpy(&value, data, sizeof value);
  const auto unit = static_cast<TimeUnit>(data[8] % 4);
  auto zone = plyfold::arrow::resolve_zone(data[8] & 4 ? "+05:45" : "");
  if (!zone) std::abort();
  std::string out;
  const char* why = nullptr;
  if (!plyfold::arrow::append_timestamp(out, value, unit, zone.value(), why) &&
      (!out.empty() || why == nullptr)) {
    std::abort();  // a refusal leaves out as it was and says why
  }
  plyfold::arrow::append_duration(out, value, unit);
  why = nullptr;
  plyfold::arrow::append_date(out, value, why);
  plyfold::arrow::append_time_of_day(out, value, unit, why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drive_temporal(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plyfold::table::ColumnStore store;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    store.add_row(text.substr(start, end - start));
    start = end + 1;
  }
  store.finish();
  const size_t rows = store.rows();

  OneBatch batch;
  auto exported = plyfold::arrow::export_table(store, batch.schema, batch.array);
  if (!exported) return 0;  // a malformed Raw cell or a name without UTF-8
  ArrowArrayStream stream{};
  stream.get_schema = get_schema;
  stream.get_next = get_next;
  stream.get_last_error = get_last_error;
  stream.release = release_stream;
  stream.private_data = &batch;
  auto read = plyfold::arrow::stream_to_json_rows(stream);
  stream.release(&stream);
  if (batch.schema.release != nullptr || batch.array.release != nullptr) std::abort();
  // The export is the reader's input exactly: it must read, whole.
  if (!read || read.value().size() != rows) std::abort();
  return 0;
}
