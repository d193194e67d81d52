/*
 * Writes and reads Arrow IPC files, building and walking the FlatBuffers metadata through raw slot
 * numbers. FileWriter emits the schema message at Open, each batch in WriteRecordBatch (the first
 * one preceded by its dictionaries) and, at Close, a footer listing where every block lies.
 * FileReader starts from that footer: it verifies it, rebuilds the schema and loads the
 * dictionaries, then leaves record batches in the file until they are asked for. CollectBody,
 * CountLayout and BodyReader::Read must agree on the same pre-order of nodes, buffers and
 * dictionaries, because the format stores these as flat lists without names.
 */
#include "platform/arrow/ipc.h"

#include <fcntl.h>
#include <flatbuffers/flatbuffers.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/arrow/builder.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace fen::arrow::ipc {

namespace fb = flatbuffers;

namespace {

constexpr char kMagic[] = "ARROW1";
// The version enum counts from V1 = 0, so V4 is stored as 3 and V5 as 4. Error texts add 1 to get
// back to the public number.
constexpr int16_t kMetadataV4 = 3;
constexpr int16_t kMetadataV5 = 4;

// Message header and type union codes.
constexpr uint8_t kHeaderSchema = 1;
constexpr uint8_t kHeaderDictionaryBatch = 2;
constexpr uint8_t kHeaderRecordBatch = 3;
constexpr uint8_t kTypeInt = 2;
constexpr uint8_t kTypeFloatingPoint = 3;
constexpr uint8_t kTypeUtf8 = 5;
constexpr uint8_t kTypeBool = 6;
constexpr uint8_t kTypeTimestamp = 10;
constexpr uint8_t kTypeList = 12;
constexpr uint8_t kTypeStruct = 13;
constexpr int16_t kPrecisionDouble = 2;

// The vtable offset of field slot i.
constexpr fb::voffset_t Slot(int i) { return static_cast<fb::voffset_t>(4 + 2 * i); }

// Slots of the tables we use.
namespace footer {
constexpr int kVersion = 0, kSchema = 1, kDictionaries = 2, kRecordBatches = 3;
}
namespace message {
constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3;
}
namespace schema {
constexpr int kEndianness = 0, kFields = 1, kMetadata = 2, kFeatures = 3;
}
namespace field {
// A FlatBuffers union takes two slots, first its type code and then the table, which is why
// kTypeType and kType sit side by side here, as kHeaderType and kHeader do in message. The numbers
// are the file format itself; changing one makes existing files unreadable.
constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4, kChildren = 5,
              kMetadata = 6;
}
namespace keyvalue {
constexpr int kKey = 0, kValue = 1;
}
namespace dictenc {
constexpr int kId = 0, kIndexType = 1, kIsOrdered = 2, kKind = 3;
}
namespace recordbatch {
constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3;
}
namespace dictbatch {
constexpr int kId = 0, kData = 1, kIsDelta = 2;
}
namespace inttype {
constexpr int kBitWidth = 0, kIsSigned = 1;
}
namespace floattype {
constexpr int kPrecision = 0;
}
namespace tstype {
constexpr int kUnit = 0, kTimezone = 1;
}

// These three structs are copied as raw bytes to and from FlatBuffers struct vectors, so field
// order and sizes must match the format. BlockS names its padding explicitly so that the four
// bytes before body_length are set rather than left undefined.
struct FieldNodeS {
  int64_t length;
  int64_t null_count;
};
struct BufferS {
  int64_t offset;
  int64_t length;
};
struct BlockS {
  int64_t offset;
  int32_t meta_data_length;
  int32_t pad;
  int64_t body_length;
};
static_assert(sizeof(FieldNodeS) == 16 && sizeof(BufferS) == 16 && sizeof(BlockS) == 24);

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, while 16 gives 23 & ~7 = 16 and stays as it
// is.
int64_t Pad8(int64_t n) { return (n + 7) & ~int64_t{7}; }

// ---------------------------------------------------------------------------------------
// Writing

using TableOffset = fb::Offset<fb::Table>;

// Returns the union code together with the finished type table, since the caller has to store both
// in the Field. A table cannot be started while another one is open, so callers run this before
// their own StartTable.
Result<std::pair<uint8_t, TableOffset>> WriteTypeTable(fb::FlatBufferBuilder& b,
                                                       const DataType& t) {
  switch (t.id()) {
    case TypeId::kInt32:
    case TypeId::kInt64: {
      auto start = b.StartTable();
      // AddElement leaves out a value equal to its last argument, and a reader then fills in the
      // default. The default given here therefore has to be the one used on reading, as in
      // ReadIntType, where a missing width reads as 0.
      b.AddElement<int32_t>(Slot(inttype::kBitWidth), t.id() == TypeId::kInt32 ? 32 : 64, 0);
      b.AddElement<uint8_t>(Slot(inttype::kIsSigned), 1, 0);
      return std::pair{kTypeInt, TableOffset(b.EndTable(start))};
    }
    case TypeId::kFloat64: {
      auto start = b.StartTable();
      b.AddElement<int16_t>(Slot(floattype::kPrecision), kPrecisionDouble, 0);
      return std::pair{kTypeFloatingPoint, TableOffset(b.EndTable(start))};
    }
    case TypeId::kTimestamp: {
      // The string has to be finished before StartTable, because FlatBuffers does not allow nested
      // objects to be built inside an open table. With no timezone the offset stays null and the
      // slot is left out, which ReadField turns back into an empty string.
      fb::Offset<fb::String> tz;
      if (!t.timezone().empty()) tz = b.CreateString(t.timezone());
      auto start = b.StartTable();
      b.AddElement<int16_t>(Slot(tstype::kUnit), static_cast<int16_t>(t.unit()), 0);
      if (!tz.IsNull()) b.AddOffset(Slot(tstype::kTimezone), tz);
      return std::pair{kTypeTimestamp, TableOffset(b.EndTable(start))};
    }
    case TypeId::kUtf8:
    case TypeId::kDictionary:  // the value type; the indices go into the DictionaryEncoding
    case TypeId::kBool:
    case TypeId::kList:
    case TypeId::kStruct: {
      uint8_t code = t.id() == TypeId::kBool     ? kTypeBool
                     : t.id() == TypeId::kList   ? kTypeList
                     : t.id() == TypeId::kStruct ? kTypeStruct
                                                 : kTypeUtf8;
      // The reader accepts the same combination only, int32 indices over utf8 values, and
      // CollectBody relies on it when it writes four bytes per index.
      if (t.id() == TypeId::kDictionary &&
          (t.index_type()->id() != TypeId::kInt32 || t.value_type()->id() != TypeId::kUtf8)) {
        return Fail("arrow: only int32-indexed utf8 dictionaries can be written");
      }
      auto start = b.StartTable();
      return std::pair{code, TableOffset(b.EndTable(start))};
    }
  }
  return Fail(Sprintf("arrow: cannot write type %s", t.ToString()));
}

fb::Offset<fb::Vector<TableOffset>> WriteMetadata(fb::FlatBufferBuilder& b,
                                                  const KeyValueMetadata& md) {
  std::vector<TableOffset> kvs;
  for (const auto& [k, v] : md) {
    auto ko = b.CreateString(k);
    auto vo = b.CreateString(v);
    auto start = b.StartTable();
    b.AddOffset(Slot(keyvalue::kKey), ko);
    b.AddOffset(Slot(keyvalue::kValue), vo);
    kvs.push_back(TableOffset(b.EndTable(start)));
  }
  return b.CreateVector(kvs);
}

// next_dict_id: dictionary ids in pre-order of the schema's fields.
Result<TableOffset> WriteField(fb::FlatBufferBuilder& b, const Field& f, int64_t* next_dict_id,
                               int depth) {
  // Fields at depth 0 to 32 are accepted, the same limit ReadField applies, so a schema that can
  // be written is not refused for its nesting when read back.
  if (depth > 32) return Fail("arrow: type nesting is too deep");
  auto name = b.CreateString(f.name);
  std::vector<TableOffset> children;
  for (const auto& c : f.type->children()) {
    auto co = WriteField(b, *c, next_dict_id, depth + 1);
    if (!co) return co;
    children.push_back(*co);
  }
  auto children_vec = b.CreateVector(children);
  auto type = WriteTypeTable(b, *f.type);
  if (!type) return Fail(type.error());
  TableOffset dict;
  // A dictionary field stores its value type in the type slot and describes the indices here. Ids
  // are handed out in the order fields are visited; dictionary fields have no children of their
  // own, so this is also the order in which CollectBody gathers the dictionaries of a batch.
  if (f.type->id() == TypeId::kDictionary) {
    auto itype = WriteTypeTable(b, *f.type->index_type());
    if (!itype) return Fail(itype.error());
    auto start = b.StartTable();
    // The first id is 0. A default of -1 makes the builder store that 0 explicitly instead of
    // dropping it as a default value.
    b.AddElement<int64_t>(Slot(dictenc::kId), (*next_dict_id)++, -1);
    b.AddOffset(Slot(dictenc::kIndexType), itype->second);
    b.AddElement<uint8_t>(Slot(dictenc::kIsOrdered), f.type->ordered() ? 1 : 0, 0);
    dict = TableOffset(b.EndTable(start));
  }
  fb::Offset<fb::Vector<TableOffset>> md;
  if (!f.metadata.empty()) md = WriteMetadata(b, f.metadata);
  auto start = b.StartTable();
  b.AddOffset(Slot(field::kName), name);
  b.AddElement<uint8_t>(Slot(field::kNullable), f.nullable ? 1 : 0, 0);
  b.AddElement<uint8_t>(Slot(field::kTypeType), type->first, 0);
  b.AddOffset(Slot(field::kType), type->second);
  if (!dict.IsNull()) b.AddOffset(Slot(field::kDictionary), dict);
  b.AddOffset(Slot(field::kChildren), children_vec);
  if (!md.IsNull()) b.AddOffset(Slot(field::kMetadata), md);
  return TableOffset(b.EndTable(start));
}

// Called twice per file, for the leading schema message and for the footer. Numbering restarts at
// 0 each time, so both copies give a field the same dictionary id. Endianness is not written and
// so reads as 0, the little-endian value the reader requires.
Result<TableOffset> WriteSchemaTable(fb::FlatBufferBuilder& b, const Schema& s) {
  int64_t next_id = 0;
  std::vector<TableOffset> fields;
  for (const auto& f : s.fields()) {
    auto fo = WriteField(b, *f, &next_id, 0);
    if (!fo) return fo;
    fields.push_back(*fo);
  }
  auto fields_vec = b.CreateVector(fields);
  fb::Offset<fb::Vector<TableOffset>> md;
  if (!s.metadata().empty()) md = WriteMetadata(b, s.metadata());
  auto start = b.StartTable();
  b.AddOffset(Slot(schema::kFields), fields_vec);
  if (!md.IsNull()) b.AddOffset(Slot(schema::kMetadata), md);
  return TableOffset(b.EndTable(start));
}

// One buffer of a message body: bytes to stream (null data with size 0 = empty buffer).
struct BodyPart {
  // Borrowed memory: the pointer refers into an ArrayData buffer or a static array, so the arrays
  // have to stay alive until WriteBody has streamed them.
  const uint8_t* data;
  int64_t size;
};

const uint8_t kZeroOffset[8] = {0};

// Adds the length + 1 int32 offsets and reports the last one, which is the number of data bytes in
// use. For lengths 2 and 3 the offsets are 0, 2, 5: 12 bytes go out and end_offset is 5. An empty
// array still gets a single zero offset.
void AddOffsetsPart(const ArrayData& d, std::vector<BodyPart>* parts, int64_t* end_offset) {
  const auto& ob = d.buffers[1];
  if (d.length == 0 || ob == nullptr || ob->size() < (d.length + 1) * 4) {
    parts->push_back({kZeroOffset, 4});
    *end_offset = 0;
    return;
  }
  parts->push_back({ob->data(), (d.length + 1) * 4});
  *end_offset = ob->data_as<int32_t>()[d.length];
}

// Pre-order: one node and the type's buffers per array, children after their parent.
void CollectBody(const ArrayData& d, std::vector<FieldNodeS>* nodes, std::vector<BodyPart>* parts,
                 std::vector<std::shared_ptr<ArrayData>>* dictionaries) {
  // The order of pushes here is the order in which BodyReader::Read consumes nodes and buffers. A
  // new type needs the same number of buffers in this switch, in Read and in CountLayout, or every
  // later column is read from the wrong place.
  nodes->push_back({d.length, d.null_count});
  // Without nulls an empty part still takes the validity position, so the buffer count per type
  // stays fixed. With nulls, buffers[0] must be present; 10 rows take (10 + 7) / 8 = 2 bytes.
  if (d.null_count > 0) {
    parts->push_back({d.buffers[0]->data(), (d.length + 7) / 8});
  } else {
    parts->push_back({nullptr, 0});
  }
  switch (d.type->id()) {
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
      parts->push_back({d.buffers[1]->data(), d.length * d.type->byte_width()});
      break;
    case TypeId::kBool:
      parts->push_back({d.buffers[1]->data(), (d.length + 7) / 8});
      break;
    case TypeId::kUtf8: {
      int64_t end = 0;
      AddOffsetsPart(d, parts, &end);
      // Only the bytes up to the last offset are written, so spare room at the end of the data
      // buffer does not reach the file.
      parts->push_back(
          {d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->data() : nullptr, end});
      break;
    }
    case TypeId::kList: {
      int64_t end = 0;
      AddOffsetsPart(d, parts, &end);
      CollectBody(*d.children[0], nodes, parts, dictionaries);
      break;
    }
    case TypeId::kStruct:
      for (const auto& c : d.children) CollectBody(*c, nodes, parts, dictionaries);
      break;
    // The indices belong to this batch, while the values travel in a dictionary message of their
    // own. The position in the dictionaries list is the dictionary id.
    case TypeId::kDictionary:
      parts->push_back({d.buffers[1]->data(), d.length * 4});
      dictionaries->push_back(d.dictionary);
      break;
  }
}

// The address check makes the common case of batches sharing one dictionary cheap; otherwise null
// flags and values are compared slot by slot. The ArrayData copies made for StringArray share the
// buffers and do not duplicate the string bytes.
bool SameStrings(const ArrayData& a, const ArrayData& b) {
  if (&a == &b) return true;
  if (a.length != b.length || a.null_count != b.null_count) return false;
  StringArray sa(std::make_shared<ArrayData>(a));
  StringArray sb(std::make_shared<ArrayData>(b));
  for (int64_t i = 0; i < a.length; ++i) {
    if (sa.IsNull(i) != sb.IsNull(i) || sa.Value(i) != sb.Value(i)) return false;
  }
  return true;
}

}  // namespace

// State of one file being written. Batch writing passes its data through the scratch members:
// CollectBody fills nodes and parts, LayOut derives buffers from parts, and fbb holds the metadata
// of the message in progress. Only one message can be under construction at a time.
struct FileWriter::Impl {
  io::Writer* out = nullptr;
  SchemaPtr schema;
  // Block offsets in the footer count from the start of the Arrow file, so a writer that already
  // holds other bytes needs this subtracted.
  uint64_t base = 0;  // out's offset at the start of the file
  std::vector<BlockS> dictionary_blocks;
  std::vector<BlockS> record_blocks;
  std::vector<std::shared_ptr<ArrayData>> dictionaries;  // kept alive, compared per batch
  bool started = false;
  bool closed = false;
  Error failed;
  // Scratch, reused by every batch.
  std::vector<FieldNodeS> nodes;
  std::vector<BodyPart> parts;
  std::vector<BufferS> buffers;
  std::vector<std::shared_ptr<ArrayData>> batch_dicts;
  fb::FlatBufferBuilder fbb{1024};

  // Makes the error sticky: once output has failed, a message may be half written, so later
  // batches and Close return this error instead of adding to the stream.
  Status Failed(Error err) {
    failed = err;
    return Fail(std::move(err));
  }

  // Writes the continuation marker, the metadata length, the flatbuffer and its padding.
  // Returns the metaDataLength of the block.
  int32_t WriteMessageMetadata() {
    // The 8-byte prefix counts towards alignment, so the flatbuffer is padded until prefix and
    // metadata together are a multiple of 8. With f = 20, Pad8(28) - 8 gives m = 24: four zero
    // bytes follow, the length field says 24 and the block's metadata length is 32.
    int64_t f = fbb.GetSize();
    int64_t m = Pad8(8 + f) - 8;
    out->WriteU32LE(0xFFFFFFFFu);
    out->WriteU32LE(static_cast<uint32_t>(m));
    out->Write(std::string_view(reinterpret_cast<const char*>(fbb.GetBufferPointer()),
                                static_cast<size_t>(f)));
    for (int64_t i = f; i < m; ++i) out->WriteByte(0);
    return static_cast<int32_t>(8 + m);
  }

  // Lays out parts into buffers (8-aligned) and returns the body length.
  int64_t LayOut() {
    // Records the real size of each part but advances by the padded one. Parts of 3 and 12 bytes
    // get offsets 0 and 8, and the body length is 8 + 16 = 24. WriteBody must pad in exactly the
    // same way, as the metadata is written before the body.
    buffers.clear();
    int64_t pos = 0;
    for (const BodyPart& p : parts) {
      buffers.push_back({pos, p.size});
      pos += Pad8(p.size);
    }
    return pos;
  }

  void WriteBody() {
    static const char kPad[8] = {0};
    for (const BodyPart& p : parts) {
      if (p.size > 0) {
        out->Write(
            std::string_view(reinterpret_cast<const char*>(p.data), static_cast<size_t>(p.size)));
      }
      int64_t pad = Pad8(p.size) - p.size;
      if (pad > 0) out->Write(std::string_view(kPad, static_cast<size_t>(pad)));
    }
  }

  // A RecordBatch table from nodes and buffers (already laid out).
  TableOffset RecordBatchTable(int64_t length) {
    auto nodes_vec = fbb.CreateVectorOfStructs(nodes.data(), nodes.size());
    auto buffers_vec = fbb.CreateVectorOfStructs(buffers.data(), buffers.size());
    auto start = fbb.StartTable();
    // The -1 default forces the length to be stored even for a batch of zero rows. Both vectors
    // have to be created before StartTable.
    fbb.AddElement<int64_t>(Slot(recordbatch::kLength), length, -1);
    fbb.AddOffset(Slot(recordbatch::kNodes), nodes_vec);
    fbb.AddOffset(Slot(recordbatch::kBuffers), buffers_vec);
    return TableOffset(fbb.EndTable(start));
  }

  // Wraps a finished header table as the root Message of fbb. After this the buffer can only be
  // streamed out; the next message needs fbb.Clear first.
  void FinishMessage(uint8_t header_type, TableOffset header, int64_t body_length) {
    auto start = fbb.StartTable();
    fbb.AddElement<int16_t>(Slot(message::kVersion), kMetadataV5, 0);
    fbb.AddElement<uint8_t>(Slot(message::kHeaderType), header_type, 0);
    fbb.AddOffset(Slot(message::kHeader), header);
    fbb.AddElement<int64_t>(Slot(message::kBodyLength), body_length, -1);
    fbb.Finish(TableOffset(fbb.EndTable(start)));
  }

  // Writes one complete message from the nodes and parts already collected and returns its footer
  // entry. The layout comes first because the buffer positions and the body length are part of the
  // metadata. dict_id matters only for dictionary batches.
  BlockS WriteBatchMessage(uint8_t header_type, int64_t length, int64_t dict_id) {
    int64_t body = LayOut();
    fbb.Clear();
    TableOffset rb = RecordBatchTable(length);
    TableOffset header = rb;
    if (header_type == kHeaderDictionaryBatch) {
      auto start = fbb.StartTable();
      fbb.AddElement<int64_t>(Slot(dictbatch::kId), dict_id, -1);
      fbb.AddOffset(Slot(dictbatch::kData), rb);
      header = TableOffset(fbb.EndTable(start));
    }
    FinishMessage(header_type, header, body);
    // The offset is taken before WriteMessageMetadata moves the output on, so the block points at
    // the continuation marker.
    BlockS block{static_cast<int64_t>(out->offset() - base), 0, 0, body};
    block.meta_data_length = WriteMessageMetadata();
    WriteBody();
    return block;
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::~FileWriter() = default;

// The writer borrows out, which has to outlive it, and begins the file at the current output
// position. The schema table is built before any byte goes out, so a type that cannot be written
// fails without leaving a partial file.
Result<std::unique_ptr<FileWriter>> FileWriter::Open(io::Writer* out, SchemaPtr schema) {
  if (out == nullptr) return Fail("arrow: ipc file writer needs a destination");
  if (schema == nullptr) return Fail("arrow: ipc file writer needs a schema");
  auto impl = std::make_unique<Impl>();
  impl->out = out;
  impl->schema = std::move(schema);
  impl->base = out->offset();
  auto st = WriteSchemaTable(impl->fbb, *impl->schema);
  if (!st) return Fail(st.error());
  impl->FinishMessage(kHeaderSchema, *st, 0);
  out->Write(std::string_view(kMagic, 6));
  // Pads the 6-byte magic to 8 bytes, so the schema message starts on an 8-byte boundary relative
  // to base. It is also why ReadMessage refuses blocks at offsets below 8.
  out->Write(std::string_view("\0\0", 2));
  impl->WriteMessageMetadata();
  if (!out->ok()) return Fail(Errorf("arrow: writing schema: %w", out->err()));
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

// The checks for a closed writer, an earlier failure, a different schema and a changed dictionary
// all come before any byte of this batch is written. A batch refused for its schema or dictionary
// therefore leaves the file intact, and further batches can follow.
Status FileWriter::WriteRecordBatch(const RecordBatch& batch) {
  Impl& m = *impl_;
  if (m.closed) return Fail("arrow: ipc file writer is closed");
  if (m.failed) return Fail(m.failed);
  if (!SchemaEquals(*batch.schema(), *m.schema)) {
    return Fail("arrow: record batch schema differs from the file's schema");
  }
  m.nodes.clear();
  m.parts.clear();
  m.batch_dicts.clear();
  for (const auto& c : batch.columns()) CollectBody(*c->data(), &m.nodes, &m.parts, &m.batch_dicts);
  if (!m.started) {
    // The file format allows one dictionary per field: the first batch's, written first.
    std::vector<FieldNodeS> nodes = std::move(m.nodes);
    // WriteBatchMessage works on the nodes and parts members, which the dictionaries are about to
    // overwrite. The batch's own lists are set aside and moved back afterwards, so its columns
    // need not be collected twice.
    std::vector<BodyPart> parts = std::move(m.parts);
    for (size_t id = 0; id < m.batch_dicts.size(); ++id) {
      const ArrayData& dict = *m.batch_dicts[id];
      m.nodes.clear();
      m.parts.clear();
      // Stays empty, because dictionary values are utf8 and contain no further dictionaries;
      // CollectBody just needs somewhere to put them.
      std::vector<std::shared_ptr<ArrayData>> none;
      CollectBody(dict, &m.nodes, &m.parts, &none);
      m.dictionary_blocks.push_back(
          m.WriteBatchMessage(kHeaderDictionaryBatch, dict.length, static_cast<int64_t>(id)));
    }
    m.dictionaries = m.batch_dicts;  // kept for the comparisons with later batches
    m.nodes = std::move(nodes);
    m.parts = std::move(parts);
    m.started = true;
  } else {
    // SchemaEquals has passed, so this batch yields its dictionaries in the same order as the
    // first one and comparing by position is enough.
    for (size_t id = 0; id < m.batch_dicts.size(); ++id) {
      if (!SameStrings(*m.batch_dicts[id], *m.dictionaries[id])) {
        return Fail(
            "arrow: a dictionary changed between record batches; an IPC file holds one "
            "dictionary per field");
      }
    }
  }
  m.record_blocks.push_back(m.WriteBatchMessage(kHeaderRecordBatch, batch.num_rows(), 0));
  if (!m.out->ok()) return m.Failed(Errorf("arrow: writing record batch: %w", m.out->err()));
  return Ok();
}

// Completes the file; without it there is no footer and FileReader cannot open the result. The
// closed flag is set before anything else, so a repeated call writes nothing more. The output is
// flushed but not closed, as the writer does not own it.
Status FileWriter::Close() {
  Impl& m = *impl_;
  if (m.closed) return Ok();
  m.closed = true;
  if (m.failed) return Fail(m.failed);
  // End-of-stream marker, then the footer.
  m.out->WriteU32LE(0xFFFFFFFFu);
  // A continuation marker with metadata length 0 tells readers of the stream form that no message
  // follows. FileReader does not look at it, since it finds blocks through the footer.
  m.out->WriteU32LE(0);
  // fbb still holds the last message, and the footer has to start from an empty builder.
  m.fbb.Clear();
  auto schema = WriteSchemaTable(m.fbb, *m.schema);
  if (!schema) return Fail(schema.error());
  auto dicts = m.fbb.CreateVectorOfStructs(m.dictionary_blocks.data(), m.dictionary_blocks.size());
  auto records = m.fbb.CreateVectorOfStructs(m.record_blocks.data(), m.record_blocks.size());
  auto start = m.fbb.StartTable();
  m.fbb.AddElement<int16_t>(Slot(footer::kVersion), kMetadataV5, 0);
  m.fbb.AddOffset(Slot(footer::kSchema), *schema);
  m.fbb.AddOffset(Slot(footer::kDictionaries), dicts);
  m.fbb.AddOffset(Slot(footer::kRecordBatches), records);
  m.fbb.Finish(TableOffset(m.fbb.EndTable(start)));
  m.out->Write(
      std::string_view(reinterpret_cast<const char*>(m.fbb.GetBufferPointer()), m.fbb.GetSize()));
  // The length comes after the footer so that a reader can work from the end of the file: the last
  // 10 bytes hold this 4-byte length and the 6-byte magic.
  m.out->WriteU32LE(m.fbb.GetSize());
  m.out->Write(std::string_view(kMagic, 6));
  if (auto st = m.out->Flush(); !st) return Fail(Errorf("arrow: writing footer: %w", st.error()));
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Input files

Status InputFile::ReadInto(int64_t offset, std::span<std::byte> out) {
  // Fallback for inputs without a direct path: reads into a temporary buffer and copies.
  // FdInputFile overrides it to save that copy.
  auto buf = ReadAt(offset, static_cast<int64_t>(out.size()));
  if (!buf) return Fail(buf.error());
  if (!out.empty()) std::memcpy(out.data(), (*buf)->data(), out.size());
  return Ok();
}

namespace {

// Owns the descriptor and closes it on destruction. The size is the one seen at opening, so a file
// that shrinks later shows up as an unexpected end of file during a read.
class FdInputFile final : public InputFile {
 public:
  FdInputFile(int fd, int64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FdInputFile() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  Result<std::shared_ptr<Buffer>> ReadAt(int64_t offset, int64_t size) override {
    auto buf = Buffer::Allocate(size);
    int64_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from what is done. It takes
    // its own offset and leaves the descriptor's position alone, so reads do not depend on each
    // other's order.
    while (done < size) {
      ssize_t n = ::pread(fd_, buf->mutable_data() + done, static_cast<size_t>(size - done),
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        // The call was interrupted by a signal before it read anything; repeating it with the same
        // offset is correct.
        if (errno == EINTR) continue;
        return Fail(Sprintf("read %s: %s", path_, files::ErrnoText(errno)));
      }
      if (n == 0) return Fail(Sprintf("read %s: unexpected end of file", path_));
      done += n;
    }
    return buf;
  }
  Status ReadInto(int64_t offset, std::span<std::byte> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Sprintf("read %s: %s", path_, files::ErrnoText(errno)));
      }
      if (n == 0) return Fail(Sprintf("read %s: unexpected end of file", path_));
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

 private:
  int fd_;
  int64_t size_;
  std::string path_;
};

// Holds the whole file in one Buffer. ReadAt checks no bounds, so offset and size have to lie
// within size(); FileReader tests its ranges before it reads.
class MemoryInputFile final : public InputFile {
 public:
  explicit MemoryInputFile(std::string bytes) {
    buf_ = Buffer::Copy({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  int64_t size() const override { return buf_->size(); }
  Result<std::shared_ptr<Buffer>> ReadAt(int64_t offset, int64_t size) override {
    // A slice costs no copy but takes on the alignment of its position, so only offsets on a
    // 64-byte boundary share the memory: offset 128 gives a slice, offset 8 a copy.
    if (offset % 64 == 0) return Buffer::Slice(buf_, offset, size);
    return Buffer::Copy({buf_->data() + offset, static_cast<size_t>(size)});
  }

 private:
  std::shared_ptr<const Buffer> buf_;
};

}  // namespace

Result<std::shared_ptr<InputFile>> OpenInputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, files::ErrnoText(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value from fstat is saved for the message.
    int e = errno;
    ::close(fd);
    return Fail(Sprintf("stat %s: %s", path, files::ErrnoText(e)));
  }
  // The reader needs a known size and reads at arbitrary offsets, which pipes, terminals and
  // directories do not offer.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Sprintf("open %s: not a regular file", path));
  }
  return std::shared_ptr<InputFile>(new FdInputFile(fd, st.st_size, path));
}

std::shared_ptr<InputFile> BufferInputFile(std::string bytes) {
  return std::make_shared<MemoryInputFile>(std::move(bytes));
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

using fb::Table;
using fb::Verifier;

// These accessors follow offsets without checking them, so they may be used only on tables that
// have passed VerifiedRoot, or inside the verifier once the slot itself is verified. An absent
// scalar gives def, and an absent table or string gives null.
template <class T>
T Get(const Table* t, int slot, T def) {
  return t->GetField<T>(Slot(slot), def);
}
const Table* Sub(const Table* t, int slot) { return t->GetPointer<const Table*>(Slot(slot)); }
const fb::String* Str(const Table* t, int slot) {
  return t->GetPointer<const fb::String*>(Slot(slot));
}
// A vector: its element count and first element, or null when absent.
const uint8_t* Vec(const Table* t, int slot, uint32_t* n) {
  const uint8_t* p = t->GetPointer<const uint8_t*>(Slot(slot));
  if (p == nullptr) {
    *n = 0;
    return nullptr;
  }
  *n = fb::ReadScalar<uint32_t>(p);
  return p + 4;
}
// Element i of a vector of tables.
const Table* TableAt(const uint8_t* elems, uint32_t i) {
  // Each element is a 32-bit offset counted from the element's own position: an element at byte 40
  // that holds 24 leads to the table at byte 64.
  const uint8_t* p = elems + 4 * i;
  return reinterpret_cast<const Table*>(p + fb::ReadScalar<uint32_t>(p));
}
template <class S>
S StructAt(const uint8_t* elems, uint32_t i) {
  // Copying avoids any need for the vector's elements to be aligned for S in memory.
  S s;
  std::memcpy(&s, elems + sizeof(S) * i, sizeof(S));
  return s;
}

// The verifier checks: each table and its vtable lie in the buffer, every scalar is aligned
// and inside, every offset points inside, vectors and strings fit (strings NUL-terminated).
bool VerifyString(Verifier& v, const Table* t, int slot) {
  // The offset is verified before Str follows it. An absent string passes, as it does in the other
  // helpers; whether a part is required is decided by the code that reads it.
  return t->VerifyOffset(v, Slot(slot)) && v.VerifyString(Str(t, slot));
}
bool VerifyStructVector(Verifier& v, const Table* t, int slot, size_t elem_size) {
  if (!t->VerifyOffset(v, Slot(slot))) return false;
  const uint8_t* p = t->GetPointer<const uint8_t*>(Slot(slot));
  return p == nullptr || v.VerifyVectorOrString(p, elem_size);
}
// Works from the outside in: the slot, the vector's extent, each element's offset, then the
// element's table. TableAt reads the element only after its offset has been accepted, so this
// order must be kept.
template <class F>
bool VerifyTableVector(Verifier& v, const Table* t, int slot, F verify_elem) {
  if (!t->VerifyOffset(v, Slot(slot))) return false;
  const uint8_t* p = t->GetPointer<const uint8_t*>(Slot(slot));
  if (p == nullptr) return true;
  if (!v.VerifyVectorOrString(p, 4)) return false;
  uint32_t n = fb::ReadScalar<uint32_t>(p);
  for (uint32_t i = 0; i < n; ++i) {
    if (v.VerifyOffset(p + 4 + 4 * i, 0) == 0) return false;
    if (!verify_elem(TableAt(p + 4, i))) return false;
  }
  return true;
}
template <class F>
bool VerifySubTable(Verifier& v, const Table* t, int slot, F verify) {
  if (!t->VerifyOffset(v, Slot(slot))) return false;
  const Table* sub = Sub(t, slot);
  return sub == nullptr || verify(sub);
}

bool VerifyKeyValue(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && VerifyString(v, t, keyvalue::kKey) &&
         VerifyString(v, t, keyvalue::kValue) && v.EndTable();
}

// A type table without fields (Utf8, Bool, List, Struct_) or one we reject later.
bool VerifyTypeTable(Verifier& v, const Table* t) { return t->VerifyTableStart(v) && v.EndTable(); }

// The last argument of VerifyField is the alignment, which equals the size of the scalar.
bool VerifyIntTable(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<int32_t>(v, Slot(inttype::kBitWidth), 4) &&
         t->VerifyField<uint8_t>(v, Slot(inttype::kIsSigned), 1) && v.EndTable();
}

// Recurses into child fields. Each VerifyTableStart adds a level that EndTable removes, so the
// verifier's max_depth bounds this recursion even for deeply nested input.
bool VerifyField(Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v)) return false;
  if (!VerifyString(v, t, field::kName) || !t->VerifyField<uint8_t>(v, Slot(field::kNullable), 1) ||
      !t->VerifyField<uint8_t>(v, Slot(field::kTypeType), 1)) {
    return false;
  }
  // May be read only now that its slot has been verified. It selects the checks for the type table
  // and has to match the switch in ReadField, which reads precision, unit and timezone from the
  // same tables.
  uint8_t code = Get<uint8_t>(t, field::kTypeType, 0);
  bool type_ok = VerifySubTable(v, t, field::kType, [&](const Table* tt) {
    switch (code) {
      case kTypeInt:
        return VerifyIntTable(v, tt);
      case kTypeFloatingPoint:
        return tt->VerifyTableStart(v) &&
               tt->VerifyField<int16_t>(v, Slot(floattype::kPrecision), 2) && v.EndTable();
      case kTypeTimestamp:
        return tt->VerifyTableStart(v) && tt->VerifyField<int16_t>(v, Slot(tstype::kUnit), 2) &&
               VerifyString(v, tt, tstype::kTimezone) && v.EndTable();
      default:
        return VerifyTypeTable(v, tt);
    }
  });
  if (!type_ok) return false;
  bool dict_ok = VerifySubTable(v, t, field::kDictionary, [&](const Table* d) {
    return d->VerifyTableStart(v) && d->VerifyField<int64_t>(v, Slot(dictenc::kId), 8) &&
           VerifySubTable(v, d, dictenc::kIndexType,
                          [&](const Table* it) { return VerifyIntTable(v, it); }) &&
           d->VerifyField<uint8_t>(v, Slot(dictenc::kIsOrdered), 1) &&
           d->VerifyField<int16_t>(v, Slot(dictenc::kKind), 2) && v.EndTable();
  });
  if (!dict_ok) return false;
  if (!VerifyTableVector(v, t, field::kChildren,
                         [&](const Table* c) { return VerifyField(v, c); })) {
    return false;
  }
  if (!VerifyTableVector(v, t, field::kMetadata,
                         [&](const Table* kv) { return VerifyKeyValue(v, kv); })) {
    return false;
  }
  return v.EndTable();
}

bool VerifySchema(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<int16_t>(v, Slot(schema::kEndianness), 2) &&
         VerifyTableVector(v, t, schema::kFields,
                           [&](const Table* f) { return VerifyField(v, f); }) &&
         VerifyTableVector(v, t, schema::kMetadata,
                           [&](const Table* kv) { return VerifyKeyValue(v, kv); }) &&
         VerifyStructVector(v, t, schema::kFeatures, 8) && v.EndTable();
}

bool VerifyFooter(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<int16_t>(v, Slot(footer::kVersion), 2) &&
         VerifySubTable(v, t, footer::kSchema,
                        [&](const Table* s) { return VerifySchema(v, s); }) &&
         VerifyStructVector(v, t, footer::kDictionaries, sizeof(BlockS)) &&
         VerifyStructVector(v, t, footer::kRecordBatches, sizeof(BlockS)) && v.EndTable();
}

// For the compression slot only the offset is checked, as the readers ask merely whether the table
// is there and refuse the batch if so.
bool VerifyRecordBatch(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<int64_t>(v, Slot(recordbatch::kLength), 8) &&
         VerifyStructVector(v, t, recordbatch::kNodes, sizeof(FieldNodeS)) &&
         VerifyStructVector(v, t, recordbatch::kBuffers, sizeof(BufferS)) &&
         t->VerifyOffset(v, Slot(recordbatch::kCompression)) && v.EndTable();
}

bool VerifyMessage(Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v) || !t->VerifyField<int16_t>(v, Slot(message::kVersion), 2) ||
      !t->VerifyField<uint8_t>(v, Slot(message::kHeaderType), 1) ||
      !t->VerifyField<int64_t>(v, Slot(message::kBodyLength), 8)) {
    return false;
  }
  uint8_t code = Get<uint8_t>(t, message::kHeaderType, 0);
  bool ok = VerifySubTable(v, t, message::kHeader, [&](const Table* h) {
    switch (code) {
      case kHeaderRecordBatch:
        return VerifyRecordBatch(v, h);
      case kHeaderDictionaryBatch:
        return h->VerifyTableStart(v) && h->VerifyField<int64_t>(v, Slot(dictbatch::kId), 8) &&
               VerifySubTable(v, h, dictbatch::kData,
                              [&](const Table* rb) { return VerifyRecordBatch(v, rb); }) &&
               h->VerifyField<uint8_t>(v, Slot(dictbatch::kIsDelta), 1) && v.EndTable();
      case kHeaderSchema:
        return VerifySchema(v, h);
      // The contents of other headers stay unchecked, which holds only because ReadMessage
      // compares the header type with the wanted one before it touches the header.
      default:
        return true;
    }
  });
  return ok && v.EndTable();
}

// Verifies a whole flatbuffer whose root table is checked by verify_root.
template <class F>
Result<const Table*> VerifiedRoot(const Buffer& buf, const char* what, F verify_root) {
  // The result points into buf, so buf has to outlive every use of the table; Message keeps its
  // metadata buffer for this reason. The depth limit of 64 leaves room for the deepest accepted
  // field: footer, schema, 33 nested fields, a dictionary encoding and its index type make 37
  // levels.
  Verifier::Options opts;
  opts.max_depth = 64;
  opts.max_tables = 100000;
  Verifier v(buf.data(), static_cast<size_t>(buf.size()), opts);
  if (buf.size() < 8) return Fail(Sprintf("arrow: %s flatbuffer is too short", what));
  fb::uoffset_t root = v.VerifyOffset(0);
  if (root == 0) return Fail(Sprintf("arrow: %s flatbuffer has a bad root offset", what));
  const Table* t = reinterpret_cast<const Table*>(buf.data() + root);
  if (!verify_root(v, t)) return Fail(Sprintf("arrow: %s flatbuffer is damaged", what));
  return t;
}

std::string ReadString(const fb::String* s) { return s == nullptr ? "" : s->str(); }

KeyValueMetadata ReadMetadata(const Table* t, int slot) {
  KeyValueMetadata md;
  uint32_t n = 0;
  const uint8_t* elems = Vec(t, slot, &n);
  for (uint32_t i = 0; i < n; ++i) {
    const Table* kv = TableAt(elems, i);
    md.emplace_back(ReadString(Str(kv, keyvalue::kKey)), ReadString(Str(kv, keyvalue::kValue)));
  }
  return md;
}

// A null table stands for signed int32, the index type Arrow assumes when a dictionary encoding
// names none. In a table that is present, a missing width reads as 0 and is refused.
Result<TypePtr> ReadIntType(const Table* t, const std::string& name) {
  int32_t width = t == nullptr ? 32 : Get<int32_t>(t, inttype::kBitWidth, 0);
  bool is_signed = t == nullptr ? true : Get<uint8_t>(t, inttype::kIsSigned, 0) != 0;
  if (is_signed && width == 32) return Int32();
  if (is_signed && width == 64) return Int64();
  return Fail(Sprintf("arrow: field %q has unsupported integer type %sint%d", name,
                      is_signed ? "" : "u", width));
}

// Turns a verified Field table into a FieldPtr, children first because List and Struct need them.
// The id of each dictionary field is appended to dict_ids on the way, which fixes the order
// BodyReader later uses to match dictionary columns to ids.
Result<FieldPtr> ReadField(const Table* t, std::vector<int64_t>* dict_ids, int depth) {
  if (depth > 32) return Fail("arrow: type nesting is too deep");
  std::string name = ReadString(Str(t, field::kName));
  bool nullable = Get<uint8_t>(t, field::kNullable, 0) != 0;
  uint8_t code = Get<uint8_t>(t, field::kTypeType, 0);
  const Table* tt = Sub(t, field::kType);
  if (tt == nullptr) return Fail(Sprintf("arrow: field %q has no type", name));
  std::vector<FieldPtr> children;
  uint32_t n = 0;
  const uint8_t* elems = Vec(t, field::kChildren, &n);
  for (uint32_t i = 0; i < n; ++i) {
    auto c = ReadField(TableAt(elems, i), dict_ids, depth + 1);
    if (!c) return c;
    children.push_back(std::move(*c));
  }
  TypePtr type;
  switch (code) {
    case kTypeInt: {
      auto it = ReadIntType(tt, name);
      if (!it) return Fail(it.error());
      type = *it;
      break;
    }
    case kTypeFloatingPoint:
      if (Get<int16_t>(tt, floattype::kPrecision, 0) != kPrecisionDouble) {
        return Fail(Sprintf("arrow: field %q has a floating-point type other than float64", name));
      }
      type = Float64();
      break;
    case kTypeUtf8:
      type = Utf8();
      break;
    case kTypeBool:
      type = Bool();
      break;
    case kTypeTimestamp: {
      int16_t unit = Get<int16_t>(tt, tstype::kUnit, 0);
      if (unit < 0 || unit > 3)
        return Fail(Sprintf("arrow: field %q has timestamp unit %d", name, unit));
      type = Timestamp(static_cast<TimeUnit>(unit), ReadString(Str(tt, tstype::kTimezone)));
      break;
    }
    case kTypeList:
      if (children.size() != 1) {
        return Fail(Sprintf("arrow: list field %q has %d children, want 1", name, children.size()));
      }
      type = List(children[0]);
      break;
    case kTypeStruct:
      type = Struct(children);
      break;
    default:
      return Fail(Sprintf("arrow: field %q has unsupported type code %d", name, code));
  }
  if (code != kTypeList && code != kTypeStruct && !children.empty()) {
    return Fail(Sprintf("arrow: field %q of type %s has children", name, type->ToString()));
  }
  // Up to here type is the value type, as the format stores it; a dictionary encoding wraps it.
  // Requiring utf8, after the check that such a type has no children, makes every dictionary field
  // a leaf, so dict_ids ends up in pre-order.
  if (const Table* d = Sub(t, field::kDictionary)) {
    if (type->id() != TypeId::kUtf8) {
      return Fail(Sprintf("arrow: dictionary field %q has values of type %s, want utf8", name,
                          type->ToString()));
    }
    auto index = ReadIntType(Sub(d, dictenc::kIndexType), name);
    if (!index) return Fail(index.error());
    if ((*index)->id() != TypeId::kInt32) {
      return Fail(Sprintf("arrow: dictionary field %q has %s indices, want int32", name,
                          (*index)->ToString()));
    }
    type = Dictionary(*index, type, Get<uint8_t>(d, dictenc::kIsOrdered, 0) != 0);
    dict_ids->push_back(Get<int64_t>(d, dictenc::kId, 0));
  }
  return MakeField(std::move(name), std::move(type), nullable, ReadMetadata(t, field::kMetadata));
}

// Consumes nodes and buffers of a record batch body, in schema pre-order.
struct BodyReader {
  // The node and buffer vectors are borrowed from the message metadata, which must stay alive
  // during reading. The three next_ counters form the cursor: each Read moves them past one array
  // with its children, so arrays have to be read in schema order from a matching start.
  const uint8_t* nodes;
  uint32_t num_nodes;
  const uint8_t* buffers;
  uint32_t num_buffers;
  std::shared_ptr<const Buffer> body;
  // Instead of body: the file the body lies in, each buffer read on its own, so that a
  // caller can let go of a column's memory as soon as it is done with it.
  InputFile* file = nullptr;
  int64_t body_start = 0;
  int64_t body_size = 0;
  MemoryPool* pool;
  uint32_t next_node = 0;
  uint32_t next_buffer = 0;
  // Dictionaries by id, and the ids of the dictionary fields in pre-order.
  const std::vector<std::pair<int64_t, std::shared_ptr<ArrayData>>>* dictionaries = nullptr;
  const std::vector<int64_t>* dict_ids = nullptr;
  size_t next_dict = 0;

  Result<FieldNodeS> Node() {
    if (next_node >= num_nodes) return Fail("arrow: record batch has too few field nodes");
    FieldNodeS n = StructAt<FieldNodeS>(nodes, next_node++);
    // Later code relies on 0 <= null_count <= length, for instance when it takes a null count of 0
    // to mean that there is no bitmap.
    if (n.length < 0 || n.null_count < 0 || n.null_count > n.length) {
      return Fail(
          Sprintf("arrow: field node has length %d and null count %d", n.length, n.null_count));
    }
    return n;
  }

  // The next buffer's place in the body, checked to lie inside it.
  Result<BufferS> NextSpan() {
    if (next_buffer >= num_buffers) return Fail("arrow: record batch has too few buffers");
    BufferS b = StructAt<BufferS>(buffers, next_buffer++);
    const int64_t size = file != nullptr ? body_size : body->size();
    // Subtracting instead of adding avoids overflow with huge values. In a body of 64 bytes,
    // offset 56 with length 16 fails because 16 > 64 - 56, while offset 64 with length 0 passes.
    if (b.offset < 0 || b.length < 0 || b.offset > size || b.length > size - b.offset) {
      return Fail(Sprintf("arrow: buffer [%d, +%d) lies outside the message body of %d bytes",
                          b.offset, b.length, size));
    }
    return b;
  }

  // The bytes of span b of the body.
  Result<std::shared_ptr<Buffer>> Take(BufferS b) {
    // With a file, each buffer gets a read of its own and shares no memory with the others. With a
    // body in memory, an offset that is a multiple of 8 is sliced and another one is copied, so
    // that wider values do not start at an odd place.
    if (file != nullptr) {
      if (b.length == 0) return Buffer::Allocate(0, pool);
      return file->ReadAt(body_start + b.offset, b.length);
    }
    if (b.offset % 8 != 0) {
      return Buffer::Copy({body->data() + b.offset, static_cast<size_t>(b.length)}, pool);
    }
    return Buffer::Slice(body, b.offset, b.length);
  }

  Result<std::shared_ptr<Buffer>> Next() {
    auto b = NextSpan();
    if (!b) return Fail(b.error());
    return Take(*b);
  }

  // Copies bytes [at, at + out.size()) of the body into out (the caller keeps them inside).
  Status CopyOut(int64_t at, std::span<std::byte> out) {
    if (file != nullptr) return file->ReadInto(body_start + at, out);
    if (!out.empty()) std::memcpy(out.data(), body->data() + at, out.size());
    return Ok();
  }

  // Builds one array with its children, checking only that nodes and buffers exist and lie in the
  // body. Whether their sizes and contents fit the length is left to ValidateArrayData, which the
  // callers run on the finished column.
  Result<std::shared_ptr<ArrayData>> Read(const TypePtr& type) {
    auto node = Node();
    if (!node) return Fail(node.error());
    auto d = std::make_shared<ArrayData>();
    d->type = type;
    d->length = node->length;
    d->null_count = node->null_count;
    auto validity = Next();
    if (!validity) return Fail(validity.error());
    // The validity entry is consumed even when there are no nulls, because it takes a place in the
    // list either way. In that case the buffer is dropped and the null pointer means all valid.
    d->buffers.push_back(d->null_count > 0 ? std::move(*validity) : nullptr);
    int extra = 0;
    switch (type->id()) {
      case TypeId::kInt32:
      case TypeId::kInt64:
      case TypeId::kFloat64:
      case TypeId::kTimestamp:
      case TypeId::kBool:
      case TypeId::kDictionary:
      case TypeId::kList:
        extra = 1;
        break;
      case TypeId::kUtf8:
        extra = 2;
        break;
      case TypeId::kStruct:
        extra = 0;
        break;
    }
    for (int i = 0; i < extra; ++i) {
      auto b = Next();
      if (!b) return Fail(b.error());
      d->buffers.push_back(std::move(*b));
    }
    if (type->id() == TypeId::kUtf8 || type->id() == TypeId::kList) {
      // An empty array may come with no offsets at all.
      if (d->length == 0 && d->buffers[1]->size() < 4) d->buffers[1] = Buffer::Allocate(4, pool);
    }
    if (type->id() == TypeId::kList || type->id() == TypeId::kStruct) {
      for (const auto& c : type->children()) {
        auto child = Read(c->type);
        if (!child) return child;
        d->children.push_back(std::move(*child));
      }
    }
    if (type->id() == TypeId::kDictionary) {
      // The n-th dictionary column takes the n-th id in dict_ids. Several fields may carry the
      // same id and then share one dictionary.
      int64_t id = (*dict_ids)[next_dict++];
      for (const auto& [did, dict] : *dictionaries) {
        if (did == id) d->dictionary = dict;
      }
      if (d->dictionary == nullptr) {
        return Fail(Sprintf("arrow: dictionary id %d not found in the file", id));
      }
    }
    return d;
  }
};

// The field nodes, buffers and dictionary fields an array of a type takes in a record
// batch, its children's included, in the order BodyReader consumes them.
struct LayoutCount {
  uint64_t nodes = 0;
  uint64_t buffers = 0;
  size_t dicts = 0;
};
// Adds up what Read would consume, without reading. A struct of int32 and utf8 counts 3 nodes and
// 1 + 2 + 3 = 6 buffers, so a column after it starts at node 3 and buffer 6 if the struct came
// first.
void CountLayout(const DataType& t, LayoutCount& c) {
  c.nodes += 1;
  c.buffers += 1;  // validity
  switch (t.id()) {
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
    case TypeId::kBool:
    case TypeId::kList:
      c.buffers += 1;
      break;
    case TypeId::kDictionary:
      c.buffers += 1;
      c.dicts += 1;
      break;
    case TypeId::kUtf8:
      c.buffers += 2;
      break;
    case TypeId::kStruct:
      break;
  }
  if (t.id() == TypeId::kList || t.id() == TypeId::kStruct) {
    for (const auto& child : t.children()) CountLayout(*child->type, c);
  }
}

}  // namespace

// Open fills this once and the batch calls only read from it. RecordBatchColumns keeps a plain
// pointer to it, so the FileReader has to outlive the column readers it hands out.
struct FileReader::Impl {
  std::shared_ptr<InputFile> file;
  MemoryPool* pool = nullptr;
  SchemaPtr schema;
  std::vector<int64_t> dict_ids;  // of the dictionary fields, pre-order
  std::vector<BlockS> dictionary_blocks;
  std::vector<BlockS> record_blocks;
  std::vector<std::pair<int64_t, std::shared_ptr<ArrayData>>> dictionaries;
  int64_t data_end = 0;  // where the footer begins

  struct Message {
    std::shared_ptr<Buffer> meta;
    const Table* header = nullptr;
    std::shared_ptr<Buffer> body;  // null when the body is left in the file
    int64_t body_start = 0;
    int64_t body_length = 0;
  };

  // Bodies above this size are not read whole: each buffer is read when it is decoded.
  static constexpr int64_t kWholeBodyLimit = int64_t{1} << 20;

  // Reads and verifies one message at a footer block and checks that its type is the wanted one.
  // The metadata buffer travels with the result because header points into it. With whole_body
  // false, a body over the limit stays in the file and body remains null.
  Result<Message> ReadMessage(const BlockS& block, uint8_t want, bool whole_body = true) {
    // Messages lie between the 8 bytes of magic and padding and the footer. The comparisons
    // subtract from data_end so that extreme values in the block cannot overflow, and the minimum
    // of 8 metadata bytes covers the prefix read next.
    if (block.offset < 8 || block.meta_data_length < 8 || block.body_length < 0 ||
        block.offset > data_end || block.meta_data_length > data_end - block.offset) {
      return Fail(Sprintf("arrow: block at offset %d (metadata %d bytes) lies outside the file",
                          block.offset, block.meta_data_length));
    }
    auto prefix = file->ReadAt(block.offset, 8);
    if (!prefix) return Fail(prefix.error());
    uint32_t first;
    int32_t m;
    std::memcpy(&first, (*prefix)->data(), 4);
    int64_t meta_start = block.offset + 8;
    if (first == 0xFFFFFFFFu) {
      std::memcpy(&m, (*prefix)->data() + 4, 4);
    } else {
      // Streams written before the continuation marker existed.
      m = static_cast<int32_t>(first);
      meta_start = block.offset + 4;
    }
    // The length in the message has to fit into what the footer states. FileWriter records 8 + m,
    // so its messages meet this limit exactly: with m = 24 at offset 8, both sides are 40.
    if (m <= 0 || meta_start + m > block.offset + block.meta_data_length) {
      return Fail(Sprintf("arrow: message at offset %d has metadata length %d, block says %d",
                          block.offset, m, block.meta_data_length));
    }
    Message msg;
    auto meta = file->ReadAt(meta_start, m);
    if (!meta) return Fail(meta.error());
    msg.meta = std::move(*meta);
    auto root = VerifiedRoot(*msg.meta, "message",
                             [](Verifier& v, const Table* t) { return VerifyMessage(v, t); });
    if (!root) return Fail(root.error());
    int16_t version = Get<int16_t>(*root, message::kVersion, 0);
    if (version < kMetadataV4) {
      return Fail(Sprintf("arrow: message metadata version %d is not supported (want V4 or V5)",
                          version + 1));
    }
    uint8_t code = Get<uint8_t>(*root, message::kHeaderType, 0);
    if (code != want) {
      return Fail(Sprintf("arrow: message at offset %d has header type %d, want %d", block.offset,
                          code, want));
    }
    msg.header = Sub(*root, message::kHeader);
    if (msg.header == nullptr) return Fail("arrow: message has no header");
    int64_t body_length = Get<int64_t>(*root, message::kBodyLength, 0);
    // The body begins where the block says the metadata ends, not at meta_start + m, so padding
    // not counted in m does no harm.
    int64_t body_start = block.offset + block.meta_data_length;
    if (body_length < 0 || body_length > data_end - body_start) {
      return Fail(Sprintf("arrow: message body of %d bytes at offset %d runs past the data",
                          body_length, body_start));
    }
    msg.body_start = body_start;
    msg.body_length = body_length;
    // A body of exactly 1 MiB is still read whole. Callers that pass false have to handle the null
    // body, as RecordBatchColumns::Impl::At does by giving the reader the file.
    if (!whole_body && body_length > kWholeBodyLimit) return msg;
    auto body = file->ReadAt(body_start, body_length);
    if (!body) return Fail(body.error());
    msg.body = std::move(*body);
    return msg;
  }

  // Decodes all columns from a body held in memory, which ReadDictionaries uses for the one utf8
  // column of a dictionary batch. Unlike RecordBatchColumns it has no fallback to the file, so
  // body must not be null.
  Result<std::vector<std::shared_ptr<ArrayData>>> DecodeBatch(const Table* rb,
                                                              const std::shared_ptr<Buffer>& body,
                                                              const std::vector<FieldPtr>& fields,
                                                              int64_t* length) {
    if (Sub(rb, recordbatch::kCompression) != nullptr) {
      return Fail("arrow: compressed record batches are not supported");
    }
    *length = Get<int64_t>(rb, recordbatch::kLength, 0);
    if (*length < 0) return Fail(Sprintf("arrow: record batch has length %d", *length));
    BodyReader r;
    r.nodes = Vec(rb, recordbatch::kNodes, &r.num_nodes);
    r.buffers = Vec(rb, recordbatch::kBuffers, &r.num_buffers);
    r.body = body;
    r.pool = pool;
    r.dictionaries = &dictionaries;
    r.dict_ids = &dict_ids;
    std::vector<std::shared_ptr<ArrayData>> columns;
    for (const auto& f : fields) {
      auto col = r.Read(f->type);
      if (!col) return Fail(col.error());
      if ((*col)->length != *length) {
        return Fail(Sprintf("arrow: column %q has %d rows, record batch has %d", f->name,
                            (*col)->length, *length));
      }
      // The file's offsets and bitmaps are input like any other; a column is handed on only once
      // its contents have been checked against its length and type.
      if (auto st = ValidateArrayData(**col); !st) {
        return Fail(Errorf("arrow: column %q: %w", f->name, st.error()));
      }
      columns.push_back(std::move(*col));
    }
    return columns;
  }

  // Runs once, inside Open, after the schema has supplied dict_ids and before a record batch can
  // be read. Every batch therefore sees the final dictionaries, with all deltas merged.
  Status ReadDictionaries() {
    for (size_t i = 0; i < dictionary_blocks.size(); ++i) {
      auto msg = ReadMessage(dictionary_blocks[i], kHeaderDictionaryBatch);
      if (!msg) return Fail(Errorf("arrow: dictionary %d: %w", i, msg.error()));
      int64_t id = Get<int64_t>(msg->header, dictbatch::kId, 0);
      const Table* data = Sub(msg->header, dictbatch::kData);
      if (data == nullptr) return Fail(Sprintf("arrow: dictionary %d has no data", id));
      bool known = false;
      // Guards against dictionaries that no column could refer to. The scan is linear, as is the
      // lookup by id below.
      for (int64_t d : dict_ids) known = known || d == id;
      if (!known) return Fail(Sprintf("arrow: dictionary id %d belongs to no field", id));
      int64_t length = 0;
      auto cols = DecodeBatch(data, msg->body, {MakeField("values", Utf8(), true)}, &length);
      if (!cols) return Fail(Errorf("arrow: dictionary %d: %w", id, cols.error()));
      auto values = std::move((*cols)[0]);
      bool delta = Get<uint8_t>(msg->header, dictbatch::kIsDelta, 0) != 0;
      std::shared_ptr<ArrayData>* existing = nullptr;
      for (auto& [did, d] : dictionaries) {
        if (did == id) existing = &d;
      }
      // The first batch for an id is taken as the dictionary, whatever its delta flag says. Only a
      // later batch with the same id has to be marked as a delta.
      if (existing == nullptr) {
        dictionaries.emplace_back(id, std::move(values));
      } else if (!delta) {
        return Fail(
            Sprintf("arrow: dictionary id %d is replaced, which an IPC file does not allow", id));
      } else {
        // A delta extends the dictionary, so old values go first and keep their indices: with 3
        // old and 2 new values, the new ones become indices 3 and 4. Append may fail when the
        // merged bytes no longer fit 32-bit offsets.
        StringBuilder b(pool);
        for (const auto* part : {existing->get(), values.get()}) {
          StringArray s(std::make_shared<ArrayData>(*part));
          for (int64_t j = 0; j < s.length(); ++j) {
            if (s.IsNull(j)) {
              b.AppendNull();
            } else if (auto st = b.Append(s.Value(j)); !st) {
              return st;
            }
          }
        }
        auto merged = b.FinishData();
        if (!merged) return Fail(merged.error());
        *existing = std::move(*merged);
      }
    }
    return Ok();
  }
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

// Checks both magics, locates the footer from the end of the file, then reads schema, block lists
// and dictionaries. A null pool selects the default one. Record batches are not touched, so damage
// in one of them shows up only when that batch is read.
Result<std::unique_ptr<FileReader>> FileReader::Open(std::shared_ptr<InputFile> file,
                                                     MemoryPool* pool) {
  if (file == nullptr) return Fail("arrow: no input file");
  const int64_t size = file->size();
  // Magic and padding, footer length, trailing magic.
  if (size < 8 + 4 + 6) {
    return Fail(Sprintf("arrow: file of %d bytes is too short to be an Arrow IPC file", size));
  }
  auto head = file->ReadAt(0, 6);
  if (!head) return Fail(head.error());
  auto tail = file->ReadAt(size - 10, 10);
  if (!tail) return Fail(tail.error());
  if (std::memcmp((*head)->data(), kMagic, 6) != 0 ||
      std::memcmp((*tail)->data() + 4, kMagic, 6) != 0) {
    return Fail("arrow: not an Arrow IPC file (bad magic)");
  }
  int32_t footer_len;
  std::memcpy(&footer_len, (*tail)->data(), 4);
  // Of the file, 8 bytes at the start and 10 at the end are already taken. A file of 1000 bytes
  // allows a footer of at most 982; with a footer of 200, data_end becomes 1000 - 10 - 200 = 790.
  if (footer_len <= 0 || footer_len > size - 8 - 10) {
    return Fail(
        Sprintf("arrow: footer length %d does not fit in a file of %d bytes", footer_len, size));
  }
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  impl->pool = pool != nullptr ? pool : DefaultMemoryPool();
  impl->data_end = size - 10 - footer_len;
  auto footer_buf = file->ReadAt(impl->data_end, footer_len);
  if (!footer_buf) return Fail(footer_buf.error());
  auto root = VerifiedRoot(**footer_buf, "footer",
                           [](Verifier& v, const Table* t) { return VerifyFooter(v, t); });
  if (!root) return Fail(root.error());
  const Table* footer = *root;
  // The local variable footer does not get in the way of footer::kSchema, since names before ::
  // are looked up among namespaces and types only. The table points into footer_buf, so all that
  // is needed later is copied into impl before this function returns.
  const Table* schema = Sub(footer, footer::kSchema);
  if (schema == nullptr) return Fail("arrow: footer has no schema");
  if (Get<int16_t>(schema, schema::kEndianness, 0) != 0) {
    return Fail("arrow: big-endian files are not supported");
  }
  std::vector<FieldPtr> fields;
  uint32_t n = 0;
  const uint8_t* elems = Vec(schema, schema::kFields, &n);
  for (uint32_t i = 0; i < n; ++i) {
    auto f = ReadField(TableAt(elems, i), &impl->dict_ids, 0);
    if (!f) return Fail(f.error());
    fields.push_back(std::move(*f));
  }
  impl->schema =
      std::make_shared<Schema>(std::move(fields), ReadMetadata(schema, schema::kMetadata));
  // Both block lists have the same layout and differ only in slot and destination. Their entries
  // are checked one at a time in ReadMessage, not here.
  for (int slot : {footer::kDictionaries, footer::kRecordBatches}) {
    uint32_t count = 0;
    const uint8_t* blocks = Vec(footer, slot, &count);
    auto& out = slot == footer::kDictionaries ? impl->dictionary_blocks : impl->record_blocks;
    for (uint32_t i = 0; i < count; ++i) out.push_back(StructAt<BlockS>(blocks, i));
  }
  // num_record_batches returns an int, so a larger count could not be addressed.
  if (impl->record_blocks.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail("arrow: too many record batches");
  }
  if (auto st = impl->ReadDictionaries(); !st) return Fail(st.error());
  return std::unique_ptr<FileReader>(new FileReader(std::move(impl)));
}

const SchemaPtr& FileReader::schema() const { return impl_->schema; }
int FileReader::num_record_batches() const { return static_cast<int>(impl_->record_blocks.size()); }

// Where each top-level column's nodes, buffers and dictionaries begin.
struct ColumnStart {
  uint64_t node = 0;
  uint64_t buffer = 0;
  size_t dict = 0;
};

// One opened batch: verified metadata, perhaps the body, and the starting place of each column.
// nodes and buffers point into msg.meta and are valid as long as msg is.
struct RecordBatchColumns::Impl {
  FileReader::Impl* file = nullptr;
  int index = 0;
  FileReader::Impl::Message msg;
  int64_t length = 0;
  const uint8_t* nodes = nullptr;
  uint32_t num_nodes = 0;
  const uint8_t* buffers = nullptr;
  uint32_t num_buffers = 0;
  std::vector<ColumnStart> starts;

  // A body reader placed at column j's first node and buffer.
  BodyReader At(int j) const {
    // Each call yields a fresh cursor, so columns can be read in any order and more than once
    // without affecting each other.
    BodyReader r;
    r.nodes = nodes;
    r.num_nodes = num_nodes;
    r.buffers = buffers;
    r.num_buffers = num_buffers;
    r.body = msg.body;
    if (msg.body == nullptr) {
      r.file = file->file.get();
      r.body_start = msg.body_start;
      r.body_size = msg.body_length;
    }
    r.pool = file->pool;
    r.dictionaries = &file->dictionaries;
    r.dict_ids = &file->dict_ids;
    const ColumnStart& c = starts[static_cast<size_t>(j)];
    // Past the batch's own counts the reader reports too few nodes or buffers.
    r.next_node = static_cast<uint32_t>(std::min<uint64_t>(c.node, num_nodes));
    // If the schema puts a column at buffer 9 but the batch lists only 6, the cursor is set to 6
    // and the first NextSpan reports too few buffers. Clamping before the cast also keeps a large
    // 64-bit count from wrapping round to a valid index.
    r.next_buffer = static_cast<uint32_t>(std::min<uint64_t>(c.buffer, num_buffers));
    r.next_dict = c.dict;
    return r;
  }

  Error Wrap(const Error& e) const { return Errorf("arrow: record batch %d: %w", index, e); }
  Error Wrap(const std::string& text) const { return Wrap(NewError(text)); }
};

RecordBatchColumns::RecordBatchColumns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordBatchColumns::~RecordBatchColumns() = default;
int64_t RecordBatchColumns::num_rows() const { return impl_->length; }
int RecordBatchColumns::num_columns() const { return static_cast<int>(impl_->starts.size()); }

// Decodes and validates a single top-level column. When the body was left in the file, only this
// column's buffers are read.
Result<ArrayPtr> RecordBatchColumns::ReadColumn(int j) {
  const Impl& m = *impl_;
  if (j < 0 || j >= num_columns()) {
    return Fail(Sprintf("arrow: column %d out of range (record batch has %d)", j, num_columns()));
  }
  const FieldPtr& f = m.file->schema->field(j);
  BodyReader r = m.At(j);
  auto col = r.Read(f->type);
  if (!col) return Fail(m.Wrap(col.error()));
  if ((*col)->length != m.length) {
    return Fail(m.Wrap(Sprintf("arrow: column %q has %d rows, record batch has %d", f->name,
                               (*col)->length, m.length)));
  }
  if (auto st = ValidateArrayData(**col); !st) {
    return Fail(m.Wrap(Errorf("arrow: column %q: %w", f->name, st.error())));
  }
  return MakeArray(std::move(*col));
}

// Copies the raw values of rows from first onwards into out, whose size sets the row count,
// without building an array. Null slots are copied as stored and are not marked, so a caller that
// cares about nulls has to learn of them elsewhere.
Status RecordBatchColumns::ReadValuesInto(int j, int64_t first, std::span<std::byte> out) {
  const Impl& m = *impl_;
  if (j < 0 || j >= num_columns()) {
    return Fail(Sprintf("arrow: column %d out of range (record batch has %d)", j, num_columns()));
  }
  const FieldPtr& f = m.file->schema->field(j);
  const int w = f->type->byte_width();
  if (w == 0) {
    return Fail(Sprintf("arrow: column %q of type %s has no fixed-width values", f->name,
                        f->type->ToString()));
  }
  // With w = 8, out of 400 bytes means 50 rows; with first = 100 the batch needs at least 150. The
  // division rounds down, so the remainder is tested as well, and rows is compared with what is
  // left after first to avoid overflow.
  const auto rows = static_cast<int64_t>(out.size() / static_cast<size_t>(w));
  if (out.size() % static_cast<size_t>(w) != 0 || first < 0 || first > m.length ||
      rows > m.length - first) {
    return Fail(Sprintf("arrow: column %q: rows [%d, +%d) are not inside the %d rows", f->name,
                        first, rows, m.length));
  }
  // The checks ReadColumn makes, on the metadata alone (and the bitmap when there are nulls).
  BodyReader r = m.At(j);
  // Node, validity, values is the order of a fixed-width column in the metadata. The spans are
  // only located here, and the values are not read until every check has passed.
  auto node = r.Node();
  if (!node) return Fail(m.Wrap(node.error()));
  auto validity = r.NextSpan();
  if (!validity) return Fail(m.Wrap(validity.error()));
  auto values = r.NextSpan();
  if (!values) return Fail(m.Wrap(values.error()));
  if (node->length != m.length) {
    return Fail(m.Wrap(Sprintf("arrow: column %q has %d rows, record batch has %d", f->name,
                               node->length, m.length)));
  }
  auto bad = [&](const Error& e) { return Fail(m.Wrap(Errorf("arrow: column %q: %w", f->name, e))); };
  auto badText = [&](const std::string& text) { return bad(NewError(text)); };
  // The bound keeps node->length * w below from overflowing: 2^40 rows of 8 bytes are 2^43 bytes.
  constexpr int64_t kMaxLength = int64_t{1} << 40;
  if (node->length > kMaxLength) return badText(Sprintf("arrow: array length %d out of range", node->length));
  if (node->null_count > 0) {
    auto bits = r.Take(*validity);
    if (!bits) return Fail(m.Wrap(bits.error()));
    auto d = std::make_shared<ArrayData>();
    d->type = Bool();
    d->length = node->length;
    d->null_count = node->null_count;
    d->buffers = {*bits, *bits};  // a bitmap checked as a bool array with that bitmap as nulls
    if (auto st = ValidateArrayData(*d); !st) return bad(st.error());
  }
  // The whole column has to be backed by its buffer, not just the requested rows, so a column that
  // is cut short fails for every range, as it would as a whole.
  const int64_t need = node->length * w;
  if (values->length < need) {
    return badText(Sprintf("arrow: %s values buffer has %d bytes, need %d", f->type->ToString(),
                       values->length, need));
  }
  if (out.empty()) return Ok();
  // The copy stays inside the buffer because first + rows <= length and the buffer holds length *
  // w bytes. With w = 8 and first = 100 it begins 800 bytes into the values.
  if (auto st = r.CopyOut(values->offset + first * w, out); !st) return Fail(m.Wrap(st.error()));
  return Ok();
}

// Reads the batch's metadata, and its body when small, but decodes no column. The result refers to
// this reader and must not outlive it.
Result<std::unique_ptr<RecordBatchColumns>> FileReader::OpenRecordBatch(int i) {
  Impl& m = *impl_;
  if (i < 0 || i >= num_record_batches()) {
    return Fail(
        Sprintf("arrow: record batch %d out of range (file holds %d)", i, num_record_batches()));
  }
  auto msg = m.ReadMessage(m.record_blocks[static_cast<size_t>(i)], kHeaderRecordBatch,
                           /*whole_body=*/false);
  if (!msg) return Fail(Errorf("arrow: record batch %d: %w", i, msg.error()));
  auto b = std::make_unique<RecordBatchColumns::Impl>();
  b->file = &m;
  b->index = i;
  const Table* rb = msg->header;
  if (Sub(rb, recordbatch::kCompression) != nullptr) {
    return Fail(b->Wrap(NewError("arrow: compressed record batches are not supported")));
  }
  b->length = Get<int64_t>(rb, recordbatch::kLength, 0);
  if (b->length < 0) return Fail(b->Wrap(Sprintf("arrow: record batch has length %d", b->length)));
  b->nodes = Vec(rb, recordbatch::kNodes, &b->num_nodes);
  b->buffers = Vec(rb, recordbatch::kBuffers, &b->num_buffers);
  // Moving msg hands over the shared metadata buffer without relocating its bytes, so rb, nodes
  // and buffers taken before the move stay valid.
  b->msg = std::move(*msg);
  LayoutCount at;
  for (const auto& f : m.schema->fields()) {
    // The totals are recorded before the column itself is added, giving the sum of all columns
    // before it. The first column thus starts at 0, 0, 0.
    b->starts.push_back({at.nodes, at.buffers, at.dicts});
    CountLayout(*f->type, at);
  }
  return std::unique_ptr<RecordBatchColumns>(new RecordBatchColumns(std::move(b)));
}

// Reads every column in turn and stops at the first error. The arrays are complete by the time the
// column reader goes out of scope, so the batch does not depend on it.
Result<RecordBatchPtr> FileReader::ReadRecordBatch(int i) {
  auto b = OpenRecordBatch(i);
  if (!b) return Fail(b.error());
  std::vector<ArrayPtr> arrays;
  for (int j = 0; j < (*b)->num_columns(); ++j) {
    auto col = (*b)->ReadColumn(j);
    if (!col) return Fail(col.error());
    arrays.push_back(std::move(*col));
  }
  return RecordBatch::Make(impl_->schema, (*b)->num_rows(), std::move(arrays));
}

}  // namespace fen::arrow::ipc
