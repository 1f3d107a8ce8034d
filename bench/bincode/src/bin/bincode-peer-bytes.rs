// The bincode peer of bincode-peer (src/main.rs) with the payload marked as one byte string
// (serde_bytes), which bincode copies at once instead of element by element: the same bytes on
// the wire, the stricter baseline for long payloads.
//
// Usage: bincode-peer-bytes DIR ROUNDS [KIND]; prints as bincode-peer, the directions named
// `encode-bytes` and `decode-bytes`.
use serde::{Deserialize, Serialize};

#[path = "../common.rs"]
mod common;
use common::{print_rounds, sink, time_rounds, MessageType};

#[derive(Serialize, Deserialize, PartialEq, Debug, Clone)]
struct IPCMessage {
    id: String,
    message_type: MessageType,
    #[serde(with = "serde_bytes")]
    payload: Vec<u8>,
    timestamp: u64,
}

// The whole frame in a fresh buffer: big-endian length, then the envelope.
fn encode_frame(m: &IPCMessage) -> Vec<u8> {
    let size = bincode::serialized_size(m).expect("size") as usize;
    let mut out = Vec::with_capacity(4 + size);
    out.extend_from_slice(&(size as u32).to_be_bytes());
    bincode::serialize_into(&mut out, m).expect("encode");
    out
}

fn decode_frame(frame: &[u8]) -> IPCMessage {
    let len = u32::from_be_bytes([frame[0], frame[1], frame[2], frame[3]]) as usize;
    bincode::deserialize(&frame[4..4 + len]).expect("decode")
}

fn main() {
    let (dir, rounds, kinds) = common::arguments();
    for kind in kinds {
        let frame = std::fs::read(format!("{}/{}.frame", dir, kind)).expect("frame");
        let message = decode_frame(&frame);
        assert!(encode_frame(&message) == frame, "bincode disagrees on the bytes of {}", kind);
        print_rounds(kind, "encode-bytes", &time_rounds(rounds, || sink(&encode_frame(&message))));
        print_rounds(kind, "decode-bytes", &time_rounds(rounds, || sink(&decode_frame(&frame))));
    }
}
