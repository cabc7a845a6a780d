#include "table_set_copy.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/field_values.h"
#include "classlib/fields.h"
#include "components/korvax_database.h"
#include "components/korvax_dataset.h"
#include "components/korvax_query.h"
#include "components/korvax_session.h"
#include "jet/table_def.h"
#include "jet/text.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "row_pipe.h"

namespace exportapp {

const std::array<TTableSet, 4> kTableSets = {{
    {"6", "中央党群(6.中央离退休表)"},
    {"7", "中央党群(7.全国离退休表)"},
    {"31", "地方党群(31.离退休干部表)"},
    {"83", "分析系统(83.全国离退休干部统计资料)"},
}};

const TTableSet* FindTableSet(const std::string& number) {
  for (const TTableSet& s : kTableSets)
    if (number == s.number) return &s;
  return nullptr;
}

namespace {

// The first 0xFF 0xFE pair of bytes made "##".
void ReplaceMarker(char* bytes, std::size_t size) {
  const std::size_t at = std::string_view(bytes, size).find("\xFF\xFE", 0, 2);
  if (at != std::string_view::npos) bytes[at] = bytes[at + 1] = '#';
}

// A text every row of a set gets, converted once.
class TFixedText {
 public:
  TFixedText(jet::AdoField& field, const std::string& utf8) : field_(field), utf8_(utf8) {
    for (std::uint8_t b : jet::Utf8ToUcs2(utf8)) ucs2_.push_back(static_cast<char>(b));
  }
  void Put() {
    if (std::string* slot = field_.Ucs2TextToFill())
      slot->assign(ucs2_);
    else
      field_.SetAsString(utf8_);
  }
  const std::string& Column() const { return field_.FieldName(); }

 private:
  jet::AdoField& field_;
  const std::string& utf8_;
  std::string ucs2_;
};

// The bytes of a batch's text and memo values, one after the other; its
// room is kept from batch to batch.
class TByteArena {
 public:
  void Clear() { size_ = 0; }
  std::size_t Size() const { return size_; }
  // Room for n more bytes at offset Size(); the bytes before stay.  Never
  // null, for no bytes too.
  std::uint8_t* Extend(std::size_t n) {
    if (size_ + n > capacity_ || data_ == nullptr) {
      const std::size_t capacity = std::max(size_ + n, capacity_ * 2 + 4096);
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  // Gives back the room beyond size (size at most Size()).
  void Cut(std::size_t size) { size_ = size; }
  char* At(std::size_t offset) { return reinterpret_cast<char*>(data_.get() + offset); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One value as read: a null; in the batch's arena code-page bytes, a text
// field's native form (ended by its terminator or its size) or another
// field's native form; or a variant of the batch's.
struct TCell {
  enum class State : std::uint8_t { kNull, kNullVariant, kBytes, kText, kNative, kVariant };
  State state = State::kNull;
  std::size_t offset = 0;  // kBytes, kText, kNative: where in the arena; kVariant: which variant
  std::size_t size = 0;    // kBytes, kText: how many bytes there
};

// A cell made ready for its target field: how the writer puts it, and the
// text (in the batch's text arena) or value it puts.
struct TPut {
  enum class How : std::uint8_t { kClear, kUcs2, kUtf8, kValue };
  How how = How::kClear;
  std::size_t offset = 0;  // kUcs2, kUtf8: where in the text arena; kValue: which value
  std::size_t size = 0;    // kUcs2, kUtf8: how many bytes there
};

// Rows read and not yet written: per row one cell per value pair, and once
// converted one put per cell.
struct TSourceBatch {
  std::vector<std::vector<TCell>> rows;
  std::size_t count = 0;  // rows in use
  std::int64_t first = 0;  // how many rows of the set came before the batch's first
  TByteArena bytes;
  std::vector<classlib::Variant> variants;  // of the fields without a native form
  // The converter's: the rows made ready (the first count of them, fewer
  // after a failure), by row and pair.
  std::size_t ready = 0;
  std::vector<TPut> puts;
  TByteArena texts;  // UCS-2 or UTF-8 of the texts, one after the other
  std::vector<classlib::Variant> values;
};

// One source field and the target field it fills.  Each value is read on
// the reading side in its native form (a memo whole in one read, text as
// its code-page bytes), made ready for the target field by the converter
// (text from the code page to the UCS-2 the target stores, anything else
// its variant) and put into the target field on the writing side.
class TValuePair {
 public:
  TValuePair(classlib::TField& source, jet::AdoField& target)
      : source_(source),
        target_(target),
        dataType_(source.DataType()),
        size_(source.Size()),
        ucs2_(target.DataType() == jet::kTypeText || target.DataType() == jet::kTypeMemo) {
    kind_ = source.IsBlob() ? Kind::kMemo : classlib::IsTextType(source.DataType()) ? Kind::kText : Kind::kOther;
    // A field without a native form answers (or refuses) through its own
    // variant.
    if (kind_ != Kind::kMemo && source.DataSize() <= 0) kind_ = Kind::kVariant;
    // One byte beyond the native form: a text's terminator.
    if (kind_ == Kind::kText || kind_ == Kind::kOther) nativeSize_ = static_cast<std::size_t>(source.DataSize()) + 1;
  }

  // The value of the query's current record into cell (the reading side).
  void Read(korvax::components::TKORVAXDataSet& query, TCell& cell, TSourceBatch& batch) {
    TByteArena& bytes = batch.bytes;
    switch (kind_) {
      case Kind::kMemo: {
        // An empty or missing memo is an empty text.
        cell.offset = bytes.Size();
        const std::int32_t read = query.ReadBlobFieldTo(
            source_.FieldNo(), [&bytes](std::uint32_t size) { return bytes.Extend(size); });
        cell.size = static_cast<std::size_t>(std::max(read, 0));
        bytes.Cut(cell.offset + cell.size);
        cell.state = TCell::State::kBytes;
        return;
      }
      case Kind::kText: {
        // A null is given as a null: the target field may hold a value
        // already (a column every row is given bears the same name).
        const std::size_t size = static_cast<std::size_t>(std::max(source_.Size(), 0));
        const std::size_t limit = nativeSize_ - 1;
        cell.offset = bytes.Size();
        std::uint8_t* data = bytes.Extend(nativeSize_);
        data[std::min(limit, size)] = 0;
        if (!source_.GetData(data)) {
          bytes.Cut(cell.offset);
          cell.state = TCell::State::kNull;
          return;
        }
        // Its length up to the terminator is found on the writing side.
        cell.size = std::min(limit, size + 1);
        bytes.Cut(cell.offset + cell.size);
        cell.state = TCell::State::kText;
        return;
      }
      case Kind::kOther: {
        cell.offset = bytes.Size();
        std::uint8_t* data = bytes.Extend(nativeSize_);
        std::memset(data, 0, nativeSize_);
        if (source_.GetData(data)) {
          cell.state = TCell::State::kNative;
          return;
        }
        bytes.Cut(cell.offset);
        cell.state = TCell::State::kNullVariant;
        return;
      }
      case Kind::kVariant:
        cell.offset = batch.variants.size();
        batch.variants.push_back(source_.AsVariant());
        cell.state = TCell::State::kVariant;
        return;
    }
  }

  // The cell made ready for the target field into put (the converter's
  // side): the same text and value the target field would be given from the
  // cell itself.
  void Prepare(const TCell& cell, TSourceBatch& batch, TPut& put) {
    TByteArena& bytes = batch.bytes;
    switch (cell.state) {
      case TCell::State::kNull:
        put.how = TPut::How::kClear;
        return;
      case TCell::State::kNullVariant:
        PrepareVariant(classlib::Variant::Null(), batch, put);
        return;
      case TCell::State::kBytes: {
        char* text = bytes.At(cell.offset);
        if (kind_ == Kind::kMemo) ReplaceMarker(text, cell.size);
        PrepareText(std::string_view(text, cell.size), batch, put);
        return;
      }
      case TCell::State::kText: {
        const char* text = bytes.At(cell.offset);
        PrepareText(std::string_view(text, strnlen(text, cell.size)), batch, put);
        return;
      }
      case TCell::State::kNative:
        PrepareVariant(classlib::NativeToVariant(bytes.At(cell.offset), dataType_, size_), batch, put);
        return;
      case TCell::State::kVariant:
        PrepareVariant(batch.variants[cell.offset], batch, put);
        return;
    }
  }

  const std::string& TargetColumn() const { return target_.FieldName(); }

  // The put into the row being appended (the writing side).
  void Assign(const TPut& put, TSourceBatch& batch) {
    switch (put.how) {
      case TPut::How::kClear:
        target_.Clear();
        return;
      case TPut::How::kUcs2:
        target_.Ucs2TextToFill()->assign(batch.texts.At(put.offset), put.size);
        return;
      case TPut::How::kUtf8:
        target_.TextToFill().assign(batch.texts.At(put.offset), put.size);
        return;
      case TPut::How::kValue:
        target_.SetValue(batch.values[put.offset]);
        return;
    }
  }

 private:
  enum class Kind { kMemo, kText, kOther, kVariant };
  // Text (bytes too) goes from the code page to UCS-2 or UTF-8, anything
  // else as it is (a date-time into a text or memo column as its text).
  void PrepareVariant(classlib::Variant v, TSourceBatch& batch, TPut& put) {
    if (v.kind() == classlib::Variant::Kind::kString) {
      PrepareText(v.AsString(), batch, put);
      return;
    }
    // A date-time into a text column is the variant's text form.
    if (ucs2_ && v.kind() == classlib::Variant::Kind::kDate) {
      PrepareText(classlib::DateVariantText(v.AsDate()), batch, put);
      return;
    }
    put.how = TPut::How::kValue;
    put.offset = batch.values.size();
    batch.values.push_back(std::move(v));
  }
  // Code-page text for the target field: the UCS-2 it stores where the field
  // holds text and the conversion table knows every character, UTF-8
  // otherwise.
  void PrepareText(std::string_view text, TSourceBatch& batch, TPut& put) {
    TByteArena& texts = batch.texts;
    put.offset = texts.Size();
    if (ucs2_) {
      char* room = reinterpret_cast<char*>(texts.Extend(2 * text.size()));
      if (const char* end = platform::TableCodePageToUtf16LeIn(text, platform::ProcessCodePage(), room)) {
        put.how = TPut::How::kUcs2;
        put.size = static_cast<std::size_t>(end - room);
        texts.Cut(put.offset + put.size);
        return;
      }
      texts.Cut(put.offset);
    }
    platform::AnsiToUtf8Into(text, utf8_);
    put.how = TPut::How::kUtf8;
    put.size = utf8_.size();
    if (put.size > 0) std::memcpy(texts.Extend(put.size), utf8_.data(), put.size);
  }

  classlib::TField& source_;  // the reading side's
  jet::AdoField& target_;     // the writing side's
  const classlib::TFieldType dataType_;
  const std::int32_t size_;
  const bool ucs2_;  // the target field stores text as UCS-2
  Kind kind_;
  std::size_t nativeSize_ = 0;  // kText, kOther: the native form's size and a terminator
  std::string utf8_;            // the converter's, reused
};

// Rows go from the source to the target in batches of at most this many
// rows, a batch ending early once its values take this many bytes, at most
// this many batches at a time: memory stays bounded (by the bytes, plus the
// last value of each batch), and small enough to stay in use from batch to
// batch.
constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchBytes = 1 << 20;
constexpr std::size_t kBatches = 16;

// A value the target column could not take: the failure's message (UTF-8)
// with the column and the row (counted from 1 in the order the set's rows
// are read) named.
class EValueRefused : public std::exception {
 public:
  EValueRefused(const std::exception& cause, const std::string& column, std::int64_t row)
      : text_(ExceptionText(cause) + "（“" + column + "”列，第" + std::to_string(row) + "行）") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

std::string MemoTextForTarget(std::string bytes) {
  ReplaceMarker(bytes.data(), bytes.size());
  return platform::AnsiToUtf8(bytes);
}

bool IsFolder(const std::string& osPath) {
  std::string resolved;
  std::error_code ec;
  return platform::ResolveOsPath(platform::OsPathToEngineName(osPath), resolved) &&
         std::filesystem::is_directory(resolved, ec);
}

TSetOutcome CopyTableSet(jet::AdoConnection& connection, const std::string& dataFolder, const std::string& setNumber,
                         TExportUi& ui) {
  TSetOutcome outcome;
  outcome.number = setNumber;
  const TTableSet* set = FindTableSet(setNumber);
  outcome.name = set != nullptr ? set->name : "";

  const std::string folder = dataFolder + "/" + setNumber;
  if (!IsFolder(folder)) return outcome;
  outcome.folderFound = true;

  std::unique_ptr<jet::AdoQuery> target =
      CDataOperate::OpenQuery(connection, "Select * From Data" + setNumber + " Where 1=0", ui, &outcome.reason);
  if (!target) {
    outcome.failed = true;
    return outcome;
  }

  using korvax::components::TKORVAXDatabase;
  using korvax::components::TKORVAXQuery;
  auto database = std::make_unique<TKORVAXDatabase>(nullptr);
  database->SetDatabaseName("KORVAX" + CDataOperate::NewGuidString());
  auto query = std::make_unique<TKORVAXQuery>(nullptr);
  query->SetDatabaseName(database->DatabaseName());
  query->SetRequestLive(true);

  try {
    // With its own trailing separator the folder keeps one kind of
    // separator in the file names the engine builds (and names in messages).
    database->SetDirectory(platform::OsPathToEngineName(folder + "/"));
    database->Open();
    query->Close();
    query->SetSQL("Select * From Data");
    query->Open();

    // Source fields paired with their target fields, once per set.
    std::vector<TValuePair> pairs;
    for (int i = 0; i < query->FieldCount(); ++i) {
      classlib::TField* f = query->Fields()[i];
      if (jet::AdoField* t = target->FindField(platform::AnsiToUtf8(f->FieldName()))) pairs.emplace_back(*f, *t);
    }
    // The fields every row sets, looked up when there is a first row.
    std::vector<TFixedText> fixed;
    const std::string noYear;
    if (!query->Eof()) {
      fixed.emplace_back(target->FieldByName("统计年度"), noYear);
      fixed.emplace_back(target->FieldByName("套表编号"), setNumber);
      fixed.emplace_back(target->FieldByName("套表名称"), outcome.name);
    }
    // The source is read on this thread (where the engine's objects live)
    // while the rows read before are converted and written on the pipe's:
    // row for row the same calls, failures and rows written as one after the
    // other.
    bool first = true;
    std::int64_t read = 0;  // the reader's
    const std::function<bool(TSourceBatch&)> fill = [&](TSourceBatch& batch) {
      batch.first = read;
      batch.count = 0;
      batch.bytes.Clear();
      batch.variants.clear();
      while (batch.count < kBatchRows && batch.bytes.Size() < kBatchBytes) {
        if (!first) query->Next();
        first = false;
        if (query->Eof()) return false;
        if (batch.rows.size() <= batch.count) batch.rows.emplace_back(pairs.size());
        std::vector<TCell>& row = batch.rows[batch.count];
        for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].Read(*query, row[i], batch);
        ++batch.count;
        ++read;
      }
      return true;
    };
    // The rows read are made ready for the target on a thread of their own,
    // row by row; a value that cannot be converted ends the batch before its
    // row, whose failure comes after the rows before it are written.
    const std::function<void(TSourceBatch&)> convert = [&](TSourceBatch& batch) {
      batch.ready = 0;
      batch.texts.Clear();
      batch.values.clear();
      if (batch.puts.size() < batch.count * pairs.size()) batch.puts.resize(batch.count * pairs.size());
      for (std::size_t r = 0; r < batch.count; ++r) {
        const std::vector<TCell>& row = batch.rows[r];
        TPut* puts = batch.puts.data() + r * pairs.size();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          try {
            pairs[i].Prepare(row[i], batch, puts[i]);
          } catch (const std::exception& e) {
            throw EValueRefused(e, pairs[i].TargetColumn(), batch.first + static_cast<std::int64_t>(r) + 1);
          }
        }
        batch.ready = r + 1;
      }
    };
    std::int64_t written = 0;  // the writer's; read after the pipe
    const std::function<void(TSourceBatch&)> drain = [&](TSourceBatch& batch) {
      for (std::size_t r = 0; r < batch.ready; ++r) {
        const TPut* puts = batch.puts.data() + r * pairs.size();
        const std::string* column = nullptr;  // the one being given its value
        try {
          target->Append();
          for (TFixedText& f : fixed) {
            column = &f.Column();
            f.Put();
          }
          for (std::size_t i = 0; i < pairs.size(); ++i) {
            column = &pairs[i].TargetColumn();
            pairs[i].Assign(puts[i], batch);
          }
          column = nullptr;
          target->Post();
        } catch (const jet::EOleException& e) {
          if (column == nullptr && e.Column().empty()) throw;
          throw EValueRefused(e, column != nullptr ? *column : e.Column(), written + 1);
        } catch (const std::exception& e) {
          if (column == nullptr) throw;
          throw EValueRefused(e, *column, written + 1);
        }
        ++written;
      }
    };
    // Posted rows reach the file at the close; a failing write must not
    // pass unseen.
    const std::function<void()> finish = [&] { target->Close(); };
    const std::exception_ptr failure = RunBatchPipe(kBatches, fill, convert, drain, finish);
    outcome.rowsWritten = written;
    if (failure) std::rethrow_exception(failure);
  } catch (const EValueRefused& e) {
    outcome.failed = true;
    outcome.reason = e.what();
  } catch (const std::exception& e) {
    outcome.failed = true;
    outcome.reason = ExceptionText(e);
  } catch (...) {
    outcome.failed = true;
    outcome.reason = "未知错误";
  }

  query.reset();
  database.reset();
  try {
    target.reset();
  } catch (...) {
  }
  return outcome;
}

}  // namespace exportapp
