/*
 * Cuts a BIFF8 workbook stream into records and compares the positions stored in them with
 * positions worked out from the bytes. Records gives the list that the other functions index into,
 * Substreams splits it into the globals and the sheets, and SstStrings decodes the shared strings
 * and notes where each one starts. CheckPositions joins the three and collects mismatches as text,
 * while SharedStrings and TextCells use them to read content. Nothing is kept between calls, so
 * each of these cuts the stream anew.
 */
#include "WorkbookOracleUtil.h"

#include <sstream>

#include "CBuffer.h"
#include "CXlsBinWorkbook.h"

namespace xlsoracle {

namespace {

// Little-endian: the bytes 34 12 give 0x1234. A read past the end gives 0, so a short payload
// shows up as a mismatch rather than a crash.
uint16_t U16(const std::string& s, size_t at) {
  return at + 2 <= s.size() ? uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8)) : 0;
}
// With only two or three bytes left the upper half reads as 0 and the low half comes back alone.
uint32_t U32(const std::string& s, size_t at) { return uint32_t(U16(s, at)) | (uint32_t(U16(s, at + 2)) << 16); }

// CheckPositions walks back over these types and ROW to find the start of a row block, so a type
// left out here would cut the block short.
bool IsCell(uint16_t type) {
  switch (type) {
    case 0x0006: case 0x0201: case 0x0203: case 0x0204: case 0x0205: case 0x0207: case 0x00BD:
    case 0x00BE: case 0x00FD: case 0x027E: case 0x0221: case 0x04BC:
      return true;
    default:
      return false;
  }
}

// Example: 0x20AC takes the three-byte branch and gives E2 82 AC. A surrogate without a partner
// takes the same branch and is encoded as it is.
void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xF0 | (c >> 18));
    *out += char(0x80 | ((c >> 12) & 0x3F));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

// A substream: the indexes of its records in the record list, nested substreams included.
struct Sub {
  size_t first;
  // Inclusive: the index of the matching EOF, or of the last record in the stream when that EOF is
  // absent.
  size_t last;
  uint16_t dt;
};

// Depth counts the open BOF records, so a chart embedded in a sheet neither starts nor ends an
// entry. Example: BOF EOF BOF BOF EOF EOF gives the ranges 0 to 1 and 2 to 5.
std::vector<Sub> Substreams(const std::vector<Rec>& recs) {
  std::vector<Sub> subs;
  int depth = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    if (recs[i].type == 0x0809) {
      if (depth == 0) subs.push_back(Sub{i, recs.size() - 1, U16(recs[i].payload, 2)});
      depth++;
    } else if (recs[i].type == 0x000A && depth > 0) {
      depth--;
      if (depth == 0) subs.back().last = i;
    }
  }
  return subs;
}

// Both positions count from the start of the stream: pos is where the string's header begins,
// recordStart where the header of the SST or CONTINUE record holding it begins.
struct SstString {
  unsigned pos;
  unsigned recordStart;
  std::string text;
};

// The strings of the SST at index i of the records and of the CONTINUE records after it.
std::vector<SstString> SstStrings(const std::vector<Rec>& recs, size_t i, std::string* error) {
  // Payloads are pointed to, not copied, so recs must stay unchanged while the pieces are in use.
  struct Piece {
    const std::string* bytes;
    unsigned payloadPos;
    unsigned recordPos;
  };
  std::vector<Piece> pieces{{&recs[i].payload, recs[i].pos + 4, recs[i].pos}};
  for (size_t k = i + 1; k < recs.size() && recs[k].type == 0x003C; k++)
    pieces.push_back({&recs[k].payload, recs[k].pos + 4, recs[k].pos});
  std::vector<SstString> out;
  // The first 8 payload bytes are the table's two counts; the strings start after them.
  size_t p = 0, off = 8;
  auto left = [&]() { return p < pieces.size() ? pieces[p].bytes->size() - off : 0; };
  auto byte = [&](size_t at) { return uint8_t((*pieces[p].bytes)[at]); };
  // Runs and extension data go on at offset 0 of the next piece, with no flags byte in front,
  // unlike characters. Example: skipping 10 bytes with 4 left takes those 4, then 6 from the next
  // piece.
  auto skipAcross = [&](size_t n) {
    while (n) {
      if (left() == 0) {
        if (++p >= pieces.size()) return false;
        off = 0;
        continue;
      }
      size_t k = std::min(n, left());
      off += k;
      n -= k;
    }
    return true;
  };
  while (true) {
    // A string that starts in a new piece starts at offset 0, because no character data was
    // interrupted.
    while (p < pieces.size() && left() == 0) {
      p++;
      off = 0;
    }
    if (p >= pieces.size()) break;
    if (left() < 3) {
      *error = "string header split";
      return out;
    }
    SstString s{pieces[p].payloadPos + unsigned(off), pieces[p].recordPos, std::string()};
    const unsigned cch = U16(*pieces[p].bytes, off);
    const uint8_t flags = byte(off + 2);
    // Flag 8 adds a 2-byte run count and flag 4 a 4-byte extension size. Example: flags 0x0D give
    // 3 + 2 + 4 = 9 header bytes, the extension size at offset 5 and two-byte characters.
    const unsigned header = 3 + ((flags & 8) ? 2 : 0) + ((flags & 4) ? 4 : 0);
    const unsigned runs = (flags & 8) ? U16(*pieces[p].bytes, off + 3) : 0;
    const unsigned ext = (flags & 4) ? U32(*pieces[p].bytes, off + 3 + ((flags & 8) ? 2 : 0)) : 0;
    off += header;
    bool high = flags & 1;
    std::vector<uint32_t> units;
    unsigned rest = cch;
    while (rest) {
      if (left() == 0) {
        if (++p >= pieces.size()) {
          *error = "string cut";
          return out;
        }
        off = 0;
        // Characters resumed in a new piece follow a fresh flags byte, whose bit 0 may change the
        // character width. That is why rest counts characters and not bytes.
        high = byte(0) & 1;
        off = 1;
        continue;
      }
      if (high) {
        if (left() < 2) {
          *error = "half a character";
          return out;
        }
        units.push_back(U16(*pieces[p].bytes, off));
        off += 2;
      } else {
        units.push_back(byte(off));
        off += 1;
      }
      rest--;
    }
    for (size_t u = 0; u < units.size(); u++) {
      uint32_t c = units[u];
      // Pairs are joined only after all units are read, so one split between two pieces still
      // works. Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (c >= 0xD800 && c < 0xDC00 && u + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++u] - 0xDC00);
      AppendUtf8(&s.text, c);
    }
    if (!skipAcross(4u * runs + ext)) {
      *error = "runs cut";
      return out;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::vector<Rec> Records(const std::string& stream) {
  std::vector<Rec> recs;
  size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    const uint16_t type = U16(stream, pos);
    const unsigned len = U16(stream, pos + 2);
    if (type == 0) break;
    // A record that announces more bytes than are left ends the list without an error, so callers
    // see whole records only.
    if (pos + 4 + len > stream.size()) break;
    recs.push_back(Rec{type, unsigned(pos), stream.substr(pos + 4, len)});
    pos += 4 + len;
  }
  return recs;
}

// A mismatch is noted and checking mostly goes on, so one call can report several. Without a
// globals substream it returns at once, since the later checks start from subs[0].
std::vector<std::string> CheckPositions(const std::string& stream) {
  std::vector<std::string> errors;
  auto say = [&](const std::string& what) { errors.push_back(what); };
  const std::vector<Rec> recs = Records(stream);
  for (const Rec& r : recs)
    if (r.payload.size() > 8224) say("record " + std::to_string(r.type) + " payload " + std::to_string(r.payload.size()));
  const std::vector<Sub> subs = Substreams(recs);
  if (subs.empty() || subs[0].dt != 0x0005) {
    say("no globals substream first");
    return errors;
  }
  // BOUNDSHEET8 lbPlyPos: the BOF of the sheet at the same position.
  size_t sheet = 1;
  for (size_t i = subs[0].first; i <= subs[0].last; i++) {
    if (recs[i].type != 0x0085) continue;
    // After this break sheet equals subs.size(), so the count check below stays silent and the
    // surplus is reported once.
    if (sheet >= subs.size()) {
      say("BOUNDSHEET8 without a sheet");
      break;
    }
    // The sheet entries and the substreams are paired by order, the first entry with subs[1].
    if (U32(recs[i].payload, 0) != recs[subs[sheet].first].pos)
      say("lbPlyPos " + std::to_string(U32(recs[i].payload, 0)) + " of sheet " + std::to_string(sheet) + ", BOF at " +
          std::to_string(recs[subs[sheet].first].pos));
    sheet++;
  }
  if (sheet != subs.size()) say("sheet count differs from the BOUNDSHEET8 count");

  // SST and EXTSST.
  for (size_t i = subs[0].first; i <= subs[0].last; i++) {
    if (recs[i].type != 0x00FC) continue;
    std::string error;
    const std::vector<SstString> strings = SstStrings(recs, i, &error);
    if (!error.empty()) say("SST: " + error);
    if (strings.size() != U32(recs[i].payload, 4)) say("cstUnique differs from the strings");
    for (size_t k = i + 1; k <= subs[0].last; k++) {
      if (recs[k].type != 0x00FF) continue;
      const unsigned dsst = U16(recs[k].payload, 0);
      const size_t entries = (recs[k].payload.size() - 2) / 8;
      if (dsst < 8) say("dsst below 8");
      // Rounded up, since the last group may be partly filled: 20 strings with dsst 8 need (20 +
      // 7) / 8 = 3 entries.
      if (dsst && entries != (strings.size() + dsst - 1) / dsst) say("EXTSST entry count");
      for (size_t e = 0; e < entries && size_t(e) * dsst < strings.size(); e++) {
        // Entry e describes the first string of its group: with dsst 8, entry 2 is string 16. The
        // offset counts from the record header, so the first string of the SST has 4 + 8 = 12.
        const SstString& s = strings[e * dsst];
        const unsigned ib = U32(recs[k].payload, 2 + 8 * e);
        const unsigned cb = U16(recs[k].payload, 6 + 8 * e);
        if (ib != s.pos || cb != s.pos - s.recordStart)
          say("EXTSST entry " + std::to_string(e) + ": ib " + std::to_string(ib) + " cbOffset " + std::to_string(cb) +
              ", string at " + std::to_string(s.pos) + " offset " + std::to_string(s.pos - s.recordStart));
      }
      break;
    }
    break;
  }

  // INDEX and DBCELL of every worksheet.
  for (size_t n = 1; n < subs.size(); n++) {
    if (subs[n].dt != 0x0010) continue;
    const std::string where = "sheet " + std::to_string(n) + ": ";
    const Rec* index = nullptr;
    const Rec* defColWidth = nullptr;
    std::vector<size_t> dbcells;
    for (size_t i = subs[n].first; i <= subs[n].last; i++) {
      if (recs[i].type == 0x020B && !index) index = &recs[i];
      if (recs[i].type == 0x0055 && !defColWidth) defColWidth = &recs[i];
      if (recs[i].type == 0x00D7) dbcells.push_back(i);
    }
    if (!index) {
      say(where + "no INDEX");
      continue;
    }
    // A sheet without a DEFCOLWIDTH record skips this comparison.
    if (defColWidth && U32(index->payload, 12) != defColWidth->pos) say(where + "ibXF");
    const size_t entries = (index->payload.size() - 16) / 4;
    if (entries != dbcells.size()) say(where + "INDEX holds " + std::to_string(entries) + " DBCELL positions");
    for (size_t e = 0; e < entries && e < dbcells.size(); e++)
      if (U32(index->payload, 16 + 4 * e) != recs[dbcells[e]].pos) say(where + "DBCELL position " + std::to_string(e));
    for (size_t d : dbcells) {
      // The block is the unbroken run of ROW and cell records before the DBCELL; the previous
      // block's DBCELL stops the walk.
      size_t start = d;
      while (start > subs[n].first && (recs[start - 1].type == 0x0208 || IsCell(recs[start - 1].type))) start--;
      std::vector<size_t> rows;
      for (size_t i = start; i < d; i++)
        if (recs[i].type == 0x0208) rows.push_back(i);
      if (rows.empty()) {
        say(where + "DBCELL without rows");
        continue;
      }
      const Rec& db = recs[d];
      if (U32(db.payload, 0) != db.pos - recs[rows[0]].pos) say(where + "dbRtrw at " + std::to_string(db.pos));
      const size_t rgdb = (db.payload.size() - 4) / 2;
      if (rgdb != rows.size()) say(where + "DBCELL entries at " + std::to_string(db.pos));
      // Offsets of each row's first cell, checked while every row before has cells.
      unsigned previous = recs[rows[0]].pos + 20;
      // The first entry counts from the end of the first ROW record, 20 bytes long with its
      // header, and later ones from the first cell of the row before. Example: a first ROW at 1000
      // and first cells at 1040 and 1068 give 20 and 28.
      for (size_t r = 0; r < rows.size() && r < rgdb; r++) {
        const uint16_t rw = U16(recs[rows[r]].payload, 0);
        // 0 can mean "not found" because the globals come before any sheet, so no cell here has
        // index 0.
        size_t first = 0;
        for (size_t i = start; i < d && !first; i++)
          if (IsCell(recs[i].type) && U16(recs[i].payload, 0) == rw) first = i;
        const unsigned stored = U16(db.payload, 4 + 2 * r);
        if (!first) {
          if (stored != 0) say(where + "DBCELL entry of an empty row");
          break;
        }
        if (stored != recs[first].pos - previous) say(where + "DBCELL entry " + std::to_string(r) + " at " + std::to_string(db.pos));
        previous = recs[first].pos;
      }
    }
  }
  return errors;
}

// A damaged table gives the strings decoded up to the damage; the error text is dropped here and
// reported by CheckPositions.
std::vector<std::string> SharedStrings(const std::string& stream) {
  const std::vector<Rec> recs = Records(stream);
  for (size_t i = 0; i < recs.size(); i++) {
    if (recs[i].type != 0x00FC) continue;
    std::string error;
    std::vector<std::string> out;
    for (const SstString& s : SstStrings(recs, i, &error)) out.push_back(s.text);
    return out;
  }
  return {};
}

std::map<std::pair<unsigned, unsigned>, std::string> TextCells(const std::string& stream, unsigned sheet) {
  const std::vector<Rec> recs = Records(stream);
  const std::vector<Sub> subs = Substreams(recs);
  const std::vector<std::string> strings = SharedStrings(stream);
  std::map<std::pair<unsigned, unsigned>, std::string> cells;
  // Entry 0 is the globals, hence the + 1. A sheet number past the end gives an empty map.
  if (sheet + 1 >= subs.size()) return cells;
  for (size_t i = subs[sheet + 1].first; i <= subs[sheet + 1].last; i++) {
    if (recs[i].type != 0x00FD) continue;
    const uint32_t isst = U32(recs[i].payload, 6);
    // An index outside the table becomes a visible marker, so a comparison fails with a readable
    // text.
    cells[{U16(recs[i].payload, 0), U16(recs[i].payload, 2)}] = isst < strings.size() ? strings[isst] : "<bad isst>";
  }
  return cells;
}

std::string WorkbookStream(CXlsBinWorkbook& workbook) {
  CBuffer buffer(0);
  workbook.WriteWorkbookStream(&buffer);
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

}  // namespace xlsoracle
