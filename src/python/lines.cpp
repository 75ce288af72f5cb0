#include "python/lines.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/driver.h"
#include "batch/result_slabs.h"
#include "python/exceptions.h"
#include "python/plyfold_type.h"
#include "python/py_ref.h"
#include "tape/json_text.h"
#include "tape/recycled_buffers.h"

namespace plyfold::python {
namespace {

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The documents of a block: its lines that are not blank, as views.
std::vector<std::string_view> documents_of(std::string_view data) {
  std::vector<std::string_view> documents;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(start, end - start);
    if (!is_blank(line)) documents.push_back(line);
    start = end + 1;
  }
  return documents;
}

// What the released part hands back: the joined results, or the index of
// the first document that is not UTF-8.
struct BlockResult {
  std::string joined;
  size_t documents = 0;
  std::optional<size_t> not_utf8;
};

}  // namespace

PyObject* process_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_process_lines() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* processor = args[0];
  if (!PyObject_TypeCheck(processor, plyfold_type())) {
    PyErr_SetString(PyExc_TypeError, "_process_lines() needs a Plyfold object");
    return nullptr;
  }
  if (!PyBytes_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_process_lines() needs bytes");
    return nullptr;
  }
  PyRef keep = PyRef::borrow(args[1]);
  const std::string_view data(PyBytes_AS_STRING(args[1]),
                              static_cast<size_t>(PyBytes_GET_SIZE(args[1])));
  std::optional<Result<BlockResult>> outcome = config_cell(processor).run_released<BlockResult>(
      data.size(), [data](const Config& config, const CancelFlag* cancel) -> Result<BlockResult> {
        BlockResult block;
        const std::vector<std::string_view> documents = documents_of(data);
        for (size_t i = 0; i < documents.size(); ++i) {
          if (!is_valid_utf8(documents[i])) {
            block.not_utf8 = i;
            return block;
          }
        }
        block.documents = documents.size();
        if (documents.empty()) return block;
        // Each result is copied into the slabs by the thread that made it,
        // and its string goes back to that thread for its next document
        // (result_slabs.h); the join then reads the slabs, freeing each
        // block as soon as it has read the block's texts.
        ResultSlabs slabs(ResultSlabs::kSmallBlocks);
        std::vector<ResultSlabs::Stored> stored(documents.size());
        const ResultHook keep = [&](size_t i, std::string& result) {
          stored[i] = slabs.store(result);
          recycle_text_buffer(result);
        };
        Result<JsonOutput> run = validate_and_run(config, documents, cancel, &keep);
        if (!run) return std::move(run.error());
        size_t size = 0;
        for (const ResultSlabs::Stored& result : stored) size += result.text.size() + 1;
        block.joined.reserve(size);
        for (const ResultSlabs::Stored& result : stored) {
          block.joined += result.text;
          block.joined += '\n';
          ResultSlabs::release(result);
        }
        return block;
      });
  if (!outcome) return nullptr;
  if (!outcome->ok()) {
    raise_core_error("Failed to process JSON list: ", outcome->error());
    return nullptr;
  }
  const BlockResult& block = outcome->value();
  if (block.not_utf8) {
    PyErr_Format(PyExc_ValueError, "document %zu of the block is not valid UTF-8", *block.not_utf8);
    return nullptr;
  }
  PyRef joined = PyRef::steal(
      PyBytes_FromStringAndSize(block.joined.data(), static_cast<Py_ssize_t>(block.joined.size())));
  if (!joined) return nullptr;
  return Py_BuildValue("(On)", joined.get(), static_cast<Py_ssize_t>(block.documents));
}

}  // namespace plyfold::python
