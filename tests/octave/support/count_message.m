## msg = count_message (fn, what, n)
## The gateway's message for more than the declared number of "inputs" or
## "outputs" (n) of function fn.
function msg = count_message (fn, what, n)
  msg = sprintf ('Run-time Error: File: %s Line: 1 Column: 1 The function "%s" was called with more than the declared number of %s (%d).', fn, fn, what, n);
endfunction
