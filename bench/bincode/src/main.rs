// The peer side of the bridge codec comparison: the same envelope as a serde struct, encoded
// and decoded by bincode 1.3 with its default options, timed the way our side times itself.
// This is the plain derived struct, whose Vec<u8> payload serde walks byte by byte; its twin
// bincode-peer-bytes (src/bin) takes the payload as one byte string.
//
// Usage: bincode-peer DIR ROUNDS [KIND]
// DIR holds one frame per message kind (`<kind>.frame`, written by our side). Each frame (KIND's
// alone when given) is decoded, checked to re-encode to the very same bytes, then timed; one line
// per kind and direction: `<kind> <encode|decode> <min ns> <median ns> <each round's ns>...`.
use serde::{Deserialize, Serialize};

mod common;
use common::{print_rounds, sink, time_rounds, MessageType};

#[derive(Serialize, Deserialize, PartialEq, Debug, Clone)]
struct IPCMessage {
    id: String,
    message_type: MessageType,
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
        print_rounds(kind, "encode", &time_rounds(rounds, || sink(&encode_frame(&message))));
        print_rounds(kind, "decode", &time_rounds(rounds, || sink(&decode_frame(&frame))));
    }
}
