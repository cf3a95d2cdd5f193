/*
 * Reads a snapshot's payload from consecutive pages, checking each page after the first before its
 * bytes are passed on. The overload with a taker does the work, reading in blocks and handing out
 * one payload at a time; the other runs it with a taker that appends to a string. Missing pages, a
 * bad page or a taker's refusal are reported in the result, while a failed read is an error.
 */
#include "db/storage/snapshot_reader.h"

#include <algorithm>

#include "base/json_reader.h"
#include "db/storage/page.h"
#include "db/storage/page_layout.h"

namespace db_engine {

namespace {

using page_layout::kPageHeader;
// Pages read with one call.
constexpr uint64_t kBlockBytes = uint64_t(1) << 20;

}  // namespace

DbResult<SnapshotRead> read_snapshot_pages(File& file, size_t page_size, uint64_t first,
                                           uint64_t end, base::ByteView page1, uint64_t length,
                                           const std::function<bool(std::string_view)>& take) {
  SnapshotRead r;
  const uint64_t ps = page_size;
  const uint64_t payload = ps - kPageHeader;
  // Page 1 comes from the caller, so its payload goes out before any file read; a length of 0
  // still calls take once, with an empty view.
  uint64_t given = std::min<uint64_t>(length, payload);
  if (!take(std::string_view(reinterpret_cast<const char*>(page1.data()) + kPageHeader,
                             size_t(given)))) {
    r.taker_stopped = true;
    return r;
  }
  // 256 pages of 4096 bytes; a page larger than 1 MiB still gets a block of one.
  const uint64_t per_block = std::max<uint64_t>(1, kBlockBytes / ps);
  base::Bytes buf;
  uint64_t pos = first + 1;
  while (given < length) {
    if (pos >= end) {
      r.stop = SnapshotRead::Stop::PagesEnd;
      r.page = pos;
      return r;
    }
    // Rounds up: with 4080 payload bytes per page and 5920 left, want is 2. given is at least
    // payload here, so the sum cannot overflow.
    const uint64_t want = (length - given + payload - 1) / payload;
    const uint64_t k = std::min({per_block, want, end - pos});
    buf.resize(size_t(k * ps));
    BASE_TRY(file.read_exact(pos * ps, buf));
    for (uint64_t i = 0; i < k; ++i) {
      base::ByteView img = base::ByteView(buf).subspan(size_t(i * ps), size_t(ps));
      const uint64_t id = pos + i - first + 1;
      if (base::get_u64_le(img.data() + page_layout::kPageIdAt) != id ||
          base::get_u32_le(img.data() + page_layout::kPageCrcAt) != page_payload_crc(img)) {
        // The image is copied only on failure, to get the fault's text from verify_checksum().
        Page page;
        page.id = id;
        page.data.assign(img.begin(), img.end());
        r.stop = SnapshotRead::Stop::BadPage;
        r.page = pos + i;
        r.fault = page.verify_checksum().error();
        return r;
      }
      const uint64_t n = std::min<uint64_t>(payload, length - given);
      given += n;
      if (!take(std::string_view(reinterpret_cast<const char*>(img.data()) + kPageHeader,
                                 size_t(n)))) {
        r.taker_stopped = true;
        return r;
      }
    }
    pos += k;
  }
  return r;
}

DbResult<SnapshotRead> read_snapshot_pages(File& file, size_t page_size, uint64_t first,
                                           uint64_t end, base::ByteView page1, uint64_t length) {
  const uint64_t payload = page_size - kPageHeader;
  // Caps the reservation by the pages at hand: a huge length over three 4096-byte pages reserves
  // 12240 bytes plus padding. The comparison keeps end - first from wrapping.
  const uint64_t available = end > first ? (end - first) * payload : 0;
  std::string bytes;
  bytes.reserve(size_t(std::min(length, available)) + base::kJsonPadding);
  BASE_ASSIGN_OR_RETURN(SnapshotRead r, read_snapshot_pages(file, page_size, first, end, page1,
                                                            length, [&bytes](std::string_view b) {
                                                              bytes.append(b);
                                                              return true;
                                                            }));
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace db_engine
