#!/usr/bin/env python3
"""Denoise every image of a folder with Dask, one image per task.

    python3 examples/dask_batch.py IN_DIR OUT_DIR [--levels auto] [--workers 4]
    python3 examples/dask_batch.py IN_DIR OUT_DIR --scheduler tcp://host:8786

Run it with Debian's Python (/usr/bin/python3, which has Dask) and the module
on the path: PYTHONPATH=build/python /usr/bin/python3 examples/dask_batch.py ...

The library keeps state inside a process while it runs (two globals and its
exchange file), so the tasks run in worker processes with one thread each:
one image at a time per process, each in a private working folder. Without
--scheduler a local cluster of worker processes is started; with it the
tasks go to a running Dask scheduler, whose workers may be on other machines
(start them with `dask worker tcp://host:8786 --nthreads 1`; each needs the
wavedenoise module and access to the folders).

Images are read and written by the module as the command-line tool reads and
writes them (palettes, 1-bit, 16-bit and float files alike), so each result
is the tool's result for the same file and levels. A multi-page TIFF (a
stack) is one task per page, its result a multi-page TIFF written page by
page in order as the pages come back, each page in its own sample type, as
the tool writes it. --noise poisson or poisson-gaussian denoises photon
counts (with --gain, --offset, --read-sigma, or estimated from each page). An image that fails is
named in the summary with its error, and the others are still written; the
exit status is then 1.
"""

import argparse
import os
import sys
from pathlib import Path

IMAGE_SUFFIXES = {".png", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".pam", ".jpg", ".jpeg"}


def denoise_file(src, dst, levels="auto", seed=None, bits=8, noise=None):
    """One task: read src, denoise it, write dst. Runs in a worker process."""
    import wavedenoise

    x = wavedenoise.read_image(src)
    y = wavedenoise.denoise(x, levels=levels, seed=seed, **(noise or {}))
    if noise and noise.get("noise", "gaussian") != "gaussian" and y.dtype.itemsize > 1:
        bits = 16  # a photon model's result keeps the data's precision, as the tool's
    wavedenoise.write_image(dst, y, bits=bits)  # replaced in one step, never left half-written
    return os.getpid()


def denoise_page(src, page, levels="auto", seed=None, noise=None):
    """One task of a stack: page `page` of src, denoised. Runs in a worker process."""
    import wavedenoise

    x = wavedenoise.read_image(src, page=page)
    return wavedenoise.denoise(x, levels=levels, seed=seed, **(noise or {})), os.getpid()


def write_stack(dst, futures, bits=8):
    """The pages' results, in order as they come back, into one multi-page TIFF.

    Returns the pid of the last page's worker; raises the first page's failure
    (nothing is then left at dst).
    """
    import wavedenoise

    writer = wavedenoise.StackWriter(dst, len(futures), bits=bits)
    pid = None
    for f in futures:
        y, pid = f.result()
        writer.add(y)
        f.release()  # the page is in the file: its result need not be kept
    writer.commit()
    return pid


def images_in(folder):
    return sorted(p for p in Path(folder).iterdir() if p.is_file() and p.suffix.lower() in IMAGE_SUFFIXES)


def run_batch(client, in_dir, out_dir, levels="auto", seed=None, bits=8, noise=None):
    """Submits one task per image of in_dir (one per page of a stack) and waits for them all.

    Returns one record per image, in the folder's order: input, output, ok,
    error (the failure as text, None when ok) and pid (of the worker process
    that did it, None when it failed).
    """
    from distributed import wait

    import wavedenoise

    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    sources = images_in(in_dir)
    jobs = []
    for src in sources:
        try:
            pages = wavedenoise.count_pages(src)
        except wavedenoise.Error:
            pages = 1  # its task reports what is wrong with it
        if pages > 1:
            jobs.append([client.submit(denoise_page, str(src), k, levels, seed, noise, pure=False)
                         for k in range(pages)])
        else:
            jobs.append(client.submit(denoise_file, str(src), str(out_dir / src.name), levels, seed, bits, noise,
                                      pure=False))
    records = []
    for src, job in zip(sources, jobs):
        record = {"input": str(src), "output": str(out_dir / src.name), "ok": True, "error": None, "pid": None}
        try:
            if isinstance(job, list):
                record["pid"] = write_stack(str(out_dir / src.name), job, bits)
            else:
                wait([job])
                record["pid"] = job.result()
        except Exception as e:  # noqa: BLE001 (a task's failure, named in the record)
            record.update(ok=False, error=f"{type(e).__name__}: {e}")
        records.append(record)
    return records


def local_cluster(workers):
    """A cluster of worker processes on this machine, one thread each."""
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=":0")


def levels_arg(text):
    if text == "auto":
        return text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of levels; use auto or 1 to 7") from None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("in_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--levels", type=levels_arg, default="auto",
                    help="wavelet levels, 1 to 7, or auto (the default): chosen from each image's noise")
    ap.add_argument("--seed", type=int, default=None, help="seed of the host's generator")
    ap.add_argument("--16bit", dest="bits", action="store_const", const=16, default=8,
                    help="write 16-bit samples where the format allows (PNG, TIFF, Netpbm)")
    ap.add_argument("--noise", choices=["gaussian", "poisson", "poisson-gaussian"], default="gaussian",
                    help="the noise model (photon counts: poisson, poisson-gaussian)")
    ap.add_argument("--gain", type=float, help="photon models: the data's units per counted photon")
    ap.add_argument("--offset", type=float, help="photon models: the value of no signal")
    ap.add_argument("--read-sigma", type=float, help="poisson-gaussian: the read-out noise's deviation")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                    help="worker processes of the local cluster")
    ap.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    args = ap.parse_args(argv)
    if not Path(args.in_dir).is_dir():
        ap.error(f"'{args.in_dir}' is not a folder")

    from distributed import Client

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = local_cluster(args.workers)
        client = Client(cluster)
    try:
        noise = {"noise": args.noise}
        noise.update({k: v for k, v in (("gain", args.gain), ("offset", args.offset),
                                        ("read_sigma", args.read_sigma)) if v is not None})
        records = run_batch(client, args.in_dir, args.out_dir, args.levels, args.seed, args.bits, noise)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in records if not r["ok"]]
    for r in records:
        if r["ok"]:
            print(f"{r['input']} -> {r['output']}")
        else:
            print(f"dask_batch: error: {r['input']}: {r['error']}", file=sys.stderr)
    print(f"{len(records) - len(failed)} done, {len(failed)} failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
