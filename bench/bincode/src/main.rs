// The peer side of the bridge codec comparison: the same envelope as a serde struct, encoded
// and decoded by bincode 1.3 with its default options, timed the way our side times itself.
//
// Usage: bincode-peer DIR ROUNDS
// DIR holds one frame per message kind (`<kind>.frame`, written by our side). Each frame is
// decoded, checked to re-encode to the very same bytes, then timed; one line per kind and
// direction: `<kind> <encode|decode> <min ns> <median ns>`.
use serde::{Deserialize, Serialize};
use std::time::Instant;

#[derive(Serialize, Deserialize, PartialEq, Debug, Clone, Copy)]
enum MessageType {
    Request,
    Response,
    Event,
}

#[derive(Serialize, Deserialize, PartialEq, Debug, Clone)]
struct IPCMessage {
    id: String,
    message_type: MessageType,
    payload: Vec<u8>,
    timestamp: u64,
}

// Keeps a value alive and opaque to the optimiser (std::hint::black_box is too new for Debian's rustc).
fn sink<T>(value: &T) {
    unsafe { std::ptr::read_volatile(&(value as *const T)) };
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

// ns per call: `rounds` rounds, each long enough (~2 ms) to swamp the clock's cost.
fn time_rounds<F: FnMut()>(rounds: usize, mut f: F) -> (f64, f64) {
    let mut iters: u64 = 1;
    loop {
        let t = Instant::now();
        for _ in 0..iters {
            f();
        }
        if t.elapsed().as_nanos() > 2_000_000 {
            break;
        }
        iters *= 2;
    }
    let mut per: Vec<f64> = (0..rounds)
        .map(|_| {
            let t = Instant::now();
            for _ in 0..iters {
                f();
            }
            t.elapsed().as_nanos() as f64 / iters as f64
        })
        .collect();
    per.sort_by(|a, b| a.partial_cmp(b).unwrap());
    (per[0], per[per.len() / 2])
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let dir = &args[1];
    let rounds: usize = args[2].parse().expect("rounds");
    for kind in ["Heartbeat", "GetCurrentContext", "SelectionChanged", "Python64K", "Response1MiB"] {
        let frame = std::fs::read(format!("{}/{}.frame", dir, kind)).expect("frame");
        let message = decode_frame(&frame);
        assert!(encode_frame(&message) == frame, "bincode disagrees on the bytes of {}", kind);
        let (min, median) = time_rounds(rounds, || sink(&encode_frame(&message)));
        println!("{} encode {:.2} {:.2}", kind, min, median);
        let (min, median) = time_rounds(rounds, || sink(&decode_frame(&frame)));
        println!("{} decode {:.2} {:.2}", kind, min, median);
    }
}
