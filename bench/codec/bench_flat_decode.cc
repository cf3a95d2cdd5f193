// The native half of codecDecodeDirect: wire bytes into the flat form the
// object builder reads, on the trees of bench/codec/run.js.
#include <benchmark/benchmark.h>

#include <string>

#include "vevod/node_codec.h"
#include "vevod/node_codec_flat.h"

using namespace vevod_engine;

namespace {

// Times decode_node_flat on two encoded trees: a wide one with 500 children and a small one with a
// single binary child. Each tree is built and encoded once, before the timed loop, and run then
// decodes the same bytes on every pass into one reused FlatNodes.
std::string pad8(unsigned i) {
  std::string s = std::to_string(i);
  return std::string(8 - s.size(), '0') + s;
}

base::Bytes iq_wire() {
  BinaryNode root;
  root.tag = "iq";
  root.attrs.set("id", "42.17-3");
  root.attrs.set("type", "result");
  root.attrs.set("xmlns", "usync");
  NodeChildren kids;
  for (unsigned i = 0; i < 500; ++i) {
    BinaryNode u;
    u.tag = "user";
    // Padding keeps the ids equally long: 7 becomes 00000007. pad8 takes at most eight digits, as
    // a longer number would make its subtraction wrap.
    u.attrs.set("jid", "49151" + pad8(i) + "@s.example.net");
    // Every third user, starting with 0, is "away".
    u.attrs.set("status", i % 3 ? "available" : "away");
    u.attrs.set("t", std::to_string(1700000000 + i * 37));
    u.content = "Hey there, I am user number " + std::to_string(i) + ".";
    kids.push_back(std::move(u));
  }
  root.content = std::move(kids);
  return encode_node(root, false).value();
}

base::Bytes message_wire() {
  BinaryNode root;
  root.tag = "message";
  root.attrs.set("id", "3EB0A1F2C4D5E6F7");
  root.attrs.set("to", "4915123456789@s.example.net");
  root.attrs.set("type", "text");
  BinaryNode enc;
  enc.tag = "enc";
  enc.content = base::Bytes(200, 7);
  root.content = NodeChildren{std::move(enc)};
  return encode_node(root, false).value();
}

void run(benchmark::State& st, const base::Bytes& wire) {
  FlatNodes flat;
  for (auto _ : st) {
    // Empties the result of the previous pass, so nodes do not pile up across iterations.
    flat.clear();
    auto r = decode_node_flat(base::ByteView(wire.data(), wire.size()), flat);
    if (!r.ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(flat.shape.data());
  }
  st.SetBytesProcessed(int64_t(wire.size() * st.iterations()));
}

void BM_FlatDecodeIq(benchmark::State& st) {
  // The temporary wire buffer lives until run returns, so the reference stays valid throughout.
  run(st, iq_wire());
}
void BM_FlatDecodeMessage(benchmark::State& st) {
  run(st, message_wire());
}

}  // namespace

BENCHMARK(BM_FlatDecodeIq);
BENCHMARK(BM_FlatDecodeMessage);
BENCHMARK_MAIN();
