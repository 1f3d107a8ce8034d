// The event schemas are checked without generated code: the page's policy forbids eval, and the
// schema library's probe for it would be reported as a policy violation.
import { config } from 'zod/v4/core';

config({ jitless: true });
