## The transforms called from Octave: shapes and classes of the results,
## named wavelets, the gateways' messages, warnings, and the same results as
## the command-line host for the same inputs.

%!function out = cli_call (name, nout, varargin)
%!  ## The same call through the command-line host: inputs in1.. in a
%!  ## MAT-file, outputs out1.. back.
%!  d = tempname ();
%!  mkdir (d);
%!  unwind_protect
%!    s = struct ();
%!    for k = 1:numel (varargin)
%!      s.(sprintf ("in%d", k)) = varargin{k};
%!    endfor
%!    in = fullfile (d, "in.mat");
%!    res = fullfile (d, "out.mat");
%!    save ("-v6", in, "-struct", "s");
%!    [status, text] = system (sprintf ('"%s" call %s --nargout %d "%s" "%s"', getenv ("WAVEDENOISE_CLI"), name, nout, in, res));
%!    assert (status, 0, text);
%!    o = load (res);
%!    out = cell (1, nout);
%!    for k = 1:nout
%!      out{k} = o.(sprintf ("out%d", k));
%!    endfor
%!  unwind_protect_cleanup
%!    confirm_recursive_rmdir (false, "local");
%!    rmdir (d, "s");
%!  end_unwind_protect
%!endfunction

%!shared x, lo, hi
%! [c, r] = meshgrid (1:40, 1:48);
%! x = mod (37 * r + 91 * c + 13 * r .* c, 256);
%! ## The db2 decomposition filters.
%! h = [1 + sqrt(3), 3 + sqrt(3), 3 - sqrt(3), 1 - sqrt(3)] / (4 * sqrt (2));
%! lo = fliplr (h);
%! hi = [-h(1), h(2), -h(3), h(4)];

## ---- maltrans2d / invmaltrans2d ---------------------------------------------

%!test
%! [ca, ch, cv] = maltrans2d (x, [], 3);
%! for p = {ca, ch, cv}
%!   assert (size (p{1}), [48 40 4]);
%!   assert (class (p{1}), "double");
%! endfor
%! assert (ca(:,:,1), x);

%!test
%! [ca, ch, cv] = maltrans2d (x, [], 3);
%! y = invmaltrans2d (ca, ch, cv, 3);
%! assert (class (y), "uint8");
%! assert (size (y), [48 40 4]);

%!test
%! err = error_of (4, @() maltrans2d (x, [], 1));
%! assert (err.message, count_message ("maltrans2d", "outputs", 3));
%! err = error_of (1, @() maltrans2d (x, [], 1, "db2", 5));
%! assert (err.message, count_message ("maltrans2d", "inputs", 4));
%! err = error_of (2, @() invmaltrans2d (x, x, x, 1));
%! assert (err.message, count_message ("invmaltrans2d", "outputs", 1));
%! err = error_of (1, @() invmaltrans2d (x, x, x, 1, "db2", 6));
%! assert (err.message, count_message ("invmaltrans2d", "inputs", 5));
%! assert (regexp (err.identifier, '^wavedenoise:\w+$', "once"), 1);

%!test
%! ## More levels than any image takes: the level loop over 1:N builds no
%! ## range, so the library's indexing error arrives at the first level that
%! ## does not fit, under a budget of 256 MB beyond what Octave holds (the
%! ## range 1:2^31 alone would take 16 GB).
%! setenv ("WAVEDENOISE_MEMORY_AVAILABLE", sprintf ("%d", resident_bytes () + 2^28));
%! unwind_protect
%!   for n = [2^31, 2^52]
%!     err = error_of (3, @() maltrans2d (x, [], n));
%!     assert (err.identifier, "wavedenoise:indexOutOfRange");
%!     assert (err.message, "Index exceeds matrix dimensions.");
%!   endfor
%!   err = error_of (1, @() wavedenoise (uint8 (x), 2^31));
%!   assert (err.identifier, "wavedenoise:indexOutOfRange");
%! unwind_protect_cleanup
%!   unsetenv ("WAVEDENOISE_MEMORY_AVAILABLE");
%! end_unwind_protect

%!test
%! ## Outputs the function never assigns: the host's warning is Octave's,
%! ## and Octave has no value for them.
%! lastwarn ("");
%! try
%!   [ca, ch, cv] = maltrans2d (x, [], 0);
%!   error ("transform_test:assigned", "ch and cv were given values");
%! catch err
%!   assert (! strcmp (err.identifier, "transform_test:assigned"));
%! end_try_catch
%! [msg, id] = lastwarn ();
%! assert (id, "wavedenoise:unassignedOutput");
%! assert (! isempty (strfind (msg, "maltrans2d")));

%!test
%! ## A warning Octave is told to treat as an error ends the call with it.
%! s = warning ("query", "wavedenoise:unassignedOutput");
%! warning ("error", "wavedenoise:unassignedOutput");
%! unwind_protect
%!   err = error_of (3, @() maltrans2d (x, [], 0));
%!   assert (err.identifier, "wavedenoise:unassignedOutput");
%!   assert (! isempty (strfind (err.message, "maltrans2d")));
%! unwind_protect_cleanup
%!   warning (s.state, "wavedenoise:unassignedOutput");
%! end_unwind_protect

## ---- transfwav / lixo -----------------------------------------------------------

%!test
%! [ca, ch, cv] = transfwav (x, "db2");
%! for p = {ca, ch, cv}
%!   assert (size (p{1}), size (x));
%! endfor
%! [ca2, ch2, cv2] = transfwav (x, lo, hi);
%! assert (ca, ca2, 1e-7);
%! assert (ch, ch2, 1e-7);
%! assert (cv, cv2, 1e-7);
%! assert (transfwav (x, "db2"), ca);

%!test
%! err = error_of (1, @() transfwav (x));
%! assert (err.message, "*");
%! assert (regexp (err.identifier, '^wavedenoise:\w+$', "once"), 1);
%! err = error_of (2, @() transfwav (x, "db2"));
%! assert (err.message, "*");
%! err = error_of (4, @() transfwav (x, "db2"));
%! assert (err.message, count_message ("transfwav", "outputs", 3));

%!test
%! ## Complex values go through and come back complex: the filtering is
%! ## linear, so it acts on the two parts apart.
%! z = complex (x, fliplr (x));
%! [ca, ch, cv] = transfwav (z, lo, hi);
%! [car, chr, cvr] = transfwav (x, lo, hi);
%! [cai, chi, cvi] = transfwav (fliplr (x), lo, hi);
%! assert (iscomplex (ca));
%! assert (real (ca), car, 1e-7);
%! assert (imag (ca), cai, 1e-7);
%! assert (imag (ch), chi, 1e-7);
%! assert (real (cv), cvr, 1e-7);

%!test
%! v = x(1, :);
%! [a, d] = lixo (v, "db2");
%! assert (size (a), size (v));
%! assert (size (d), size (v));
%! [a2, d2] = lixo (v, lo, hi);
%! assert (a, a2, 1e-7);
%! assert (d, d2, 1e-7);
%! err = error_of (3, @() lixo (v, "db2"));
%! assert (err.message, count_message ("lixo", "outputs", 2));
%! err = error_of (1, @() lixo (v, lo, hi, 4));
%! assert (err.message, count_message ("lixo", "inputs", 3));

## ---- the same results as the command-line host ----------------------------

%!test
%! [ca, ch, cv] = maltrans2d (x, [], 3);
%! o = cli_call ("maltrans2d", 3, x, [], 3);
%! assert (isequal (ca, o{1}) && isequal (ch, o{2}) && isequal (cv, o{3}));
%! y = invmaltrans2d (ca, ch, cv, 3);
%! o = cli_call ("invmaltrans2d", 1, ca, ch, cv, 3);
%! assert (class (o{1}), "uint8");
%! assert (isequal (y, o{1}));

%!test
%! ## A uint8 image stays uint8 on its way to the host.
%! [ca, ch, cv] = maltrans2d (uint8 (x), [], 2);
%! o = cli_call ("maltrans2d", 3, uint8 (x), [], 2);
%! assert (class (ca), class (o{1}));
%! assert (isequal (ca, o{1}) && isequal (ch, o{2}) && isequal (cv, o{3}));

%!test
%! [ca, ch, cv] = transfwav (x, lo, hi);
%! o = cli_call ("transfwav", 3, x, lo, hi);
%! assert (isequal (ca, o{1}) && isequal (ch, o{2}) && isequal (cv, o{3}));
%! [a, d] = lixo (x(:, 1)', lo, hi);
%! o = cli_call ("lixo", 2, x(:, 1)', lo, hi);
%! assert (isequal (a, o{1}) && isequal (d, o{2}));

%!test
%! v = [-7 0 3.4 12.6 255 1000; 1 2 3 4 5 6];
%! o = cli_call ("touint", 1, v);
%! assert (isequal (touint (v), o{1}));
%! o = cli_call ("touint", 1, uint8 (magic (5)));
%! assert (isequal (touint (uint8 (magic (5))), o{1}));
