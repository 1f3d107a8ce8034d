// What both peers share: the message type, the timing, and the command line. Each peer is its own
// program so that one's code does not change how the other's is compiled.
use serde::{Deserialize, Serialize};
use std::time::Instant;

#[derive(Serialize, Deserialize, PartialEq, Debug, Clone, Copy)]
pub enum MessageType {
    Request,
    Response,
    Event,
}

// Keeps a value alive and opaque to the optimiser (std::hint::black_box is too new for Debian's rustc).
pub fn sink<T>(value: &T) {
    unsafe { std::ptr::read_volatile(&(value as *const T)) };
}

// ns per call of each of `rounds` rounds, each long enough (~2 ms) to swamp the clock's cost,
// fastest first.
pub fn time_rounds<F: FnMut()>(rounds: usize, mut f: F) -> Vec<f64> {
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
    per
}

// `<kind> <direction> <min> <median>`, then every round's figure.
pub fn print_rounds(kind: &str, direction: &str, per: &[f64]) {
    let all: Vec<String> = per.iter().map(|v| format!("{:.2}", v)).collect();
    println!("{} {} {:.2} {:.2} {}", kind, direction, per[0], per[per.len() / 2], all.join(" "));
}

pub const KINDS: [&str; 5] = ["Heartbeat", "GetCurrentContext", "SelectionChanged", "Python64K", "Response1MiB"];

// DIR, ROUNDS and the kinds asked for (KIND alone when given, else all).
pub fn arguments() -> (String, usize, Vec<&'static str>) {
    let args: Vec<String> = std::env::args().collect();
    let rounds: usize = args[2].parse().expect("rounds");
    let kinds = KINDS.iter().copied().filter(|k| args.get(3).map_or(true, |only| only == k)).collect();
    (args[1].clone(), rounds, kinds)
}
