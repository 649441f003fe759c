## wavedenoise and rayfit called from Octave: results, the gateways'
## messages, Octave's rand as the host's generator, the exchange file in the
## current folder, the global vv, and the command-line host's results.

%!function img = test_image (n)
%!  ## A bright square on a dark ground with a fixed, noise-like texture.
%!  [c, r] = meshgrid (1:n, 1:n);
%!  img = 60 + 120 * (abs (r - n/2) < n/4 & abs (c - n/2) < n/4);
%!  img = img + mod (37 * r + 91 * c + 13 * r .* c, 41) - 20;
%!endfunction

%!function y = rayfit_by_hand (file, x2, w)
%!  e = load (file);
%!  if (isfield (e, "w")) w = e.w; endif
%!  if (isfield (e, "x2")) x2 = e.x2; endif
%!  a = ((w * e.vv) / e.s1) .* exp ((-e.vv .^ 2) / (2 * e.s1));
%!  b = (((1 - w) * e.vv) / x2) .* exp ((-e.vv .^ 2) / (2 * x2));
%!  y = -sum (sum (log ((1e-15 + a) + b)));
%!endfunction

%!shared small, large
%! small = test_image (60);    # padded 62 x 62: every magnitude is in the sample
%! large = test_image (150);   # padded 152 x 152: the sample is drawn at random

## ---- results ----------------------------------------------------------------------

%!test
%! y = wavedenoise (uint8 (small), 3);
%! assert (class (y), "uint8");
%! assert (size (y), size (small));

%!test
%! y = wavedenoise (small, 3);
%! assert (class (y), "uint8");
%! assert (size (y), size (small));
%! ## The square is still there.
%! assert (mean (mean (double (y(25:35, 25:35)))) > mean (mean (double (y(1:8, 1:8)))) + 60);

%!test
%! x = small(1:50, :);
%! y = wavedenoise (x, 2);
%! assert (size (y), [50 60]);

%!test
%! err = error_of (1, @() wavedenoise (small, 3, 1));
%! assert (err.message, count_message ("wavedenoise", "inputs", 2));
%! assert (regexp (err.identifier, '^wavedenoise:\w+$', "once"), 1);
%! err = error_of (2, @() wavedenoise (small, 3));
%! assert (err.message, count_message ("wavedenoise", "outputs", 1));
%! assert (regexp (err.identifier, '^wavedenoise:\w+$', "once"), 1);

## ---- Octave's rand ---------------------------------------------------------------

%!test
%! rand ("state", 1);
%! a = wavedenoise (large, 3);
%! rand ("state", 1);
%! b = wavedenoise (large, 3);
%! assert (isequal (a, b));

%!test
%! ## The draws come from Octave's generator: a run moves it on.
%! rand ("state", 5);
%! first = rand ();
%! rand ("state", 5);
%! wavedenoise (small, 2);
%! assert (rand () != first);

%!test
%! rand ("seed", 3);
%! a = wavedenoise (large, 2);
%! rand ("seed", 3);
%! b = wavedenoise (large, 2);
%! assert (isequal (a, b));

## ---- the exchange file and the global vv ------------------------------------

%!test
%! f = fullfile (pwd (), "minimiza2.mat");
%! if (exist (f, "file")) delete (f); endif
%! wavedenoise (small, 2);
%! assert (exist (f, "file") == 2);
%! e = load ("minimiza2.mat");
%! assert (isfield (e, "vv") && isfield (e, "s1"));
%! assert (! isempty (e.vv));
%! y = rayfit (0.1, 0.5);
%! assert (isscalar (y) && isreal (y) && isfinite (y));
%! assert (y, rayfit_by_hand (f, 0.1, 0.5), 1e-9 * abs (y));

%!test
%! wavedenoise (small, 2);
%! global vv
%! assert (isempty (vv));

%!test
%! ## A sample of one's own.
%! vv = [0.5 1 1.5; 2 0.25 3];
%! s1 = 0.7;
%! save ("-v6", "minimiza2.mat", "vv", "s1");
%! y = rayfit (0.2, 0.4);
%! assert (y, rayfit_by_hand ("minimiza2.mat", 0.2, 0.4), 1e-12 * abs (y));

%!test
%! err = error_of (1, @() rayfit (0.1, 0.5, 1));
%! assert (err.message, count_message ("rayfit", "inputs", 2));
%! err = error_of (2, @() rayfit (0.1, 0.5));
%! assert (err.message, count_message ("rayfit", "outputs", 1));

## ---- the same result as the command-line host -------------------------------

%!test
%! d = tempname ();
%! mkdir (d);
%! unwind_protect
%!   in1 = uint8 (small);
%!   in2 = 3;
%!   save ("-v6", fullfile (d, "in.mat"), "in1", "in2");
%!   old = cd (d);   # the command-line host writes its exchange file here
%!   unwind_protect
%!     [status, text] = system (sprintf ('"%s" call wavedenoise in.mat out.mat', getenv ("WAVEDENOISE_CLI")));
%!   unwind_protect_cleanup
%!     cd (old);
%!   end_unwind_protect
%!   assert (status, 0, text);
%!   o = load (fullfile (d, "out.mat"));
%!   y = wavedenoise (in1, in2);
%!   assert (class (o.out1), "uint8");
%!   assert (isequal (y, o.out1));
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (d, "s");
%! end_unwind_protect
