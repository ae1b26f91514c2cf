"""Motor imagery: two imagined movements told apart from EEG.

Each synthetic trial is two seconds of 250 Hz EEG from nine electrodes, in microvolts. A mu
rhythm sits on two sources, one over each hemisphere; imagining the left hand weakens the
right-hemisphere rhythm and imagining the right hand the left-hemisphere one (event-related
desynchronisation). The trials go two ways:

1. band-pass 8-30 Hz -> common average reference -> AdaptiveCsp -> log-variance -> Lda
   (the first CSP filter should pass more of the left-hand trials, the last more of the
   right-hand ones);
2. the same filtered trials as covariance matrices -> MdmClassifier, and -> recenter by the
   training mean -> TangentSpace at the identity, with a linear classifier on the (whitened)
   tangent vectors.

Both are trained on 60 trials and scored on 40 held-out ones. No step depends on the units of
the EEG: run(1e-6) runs the example on the same trials in volts, run(1e-3) in millivolts, and
both roads separate the movements as they do in microvolts.
"""
import numpy as np

import vantelis as vtl

fs, electrodes, n_samples = 250.0, 9, 500
n_train, n_test = 60, 40
t = np.arange(n_samples) / fs


def make_trials(scale):
    """The trials (trials, samples, electrodes), float32 in microvolts times `scale`, and their
    labels: 0 = left hand, 1 = right hand."""
    rng = np.random.default_rng(7)
    mixing = rng.standard_normal((electrodes, 4))        # 4 sources seen through 9 electrodes

    def make_trial(label):
        left_mu, right_mu = (1.0, 0.5) if label == 0 else (0.5, 1.0)
        phase = rng.uniform(0, 2 * np.pi, 2)
        sources = np.column_stack([
            left_mu * np.sin(2 * np.pi * 10.0 * t + phase[0]),    # left-hemisphere mu
            right_mu * np.sin(2 * np.pi * 11.0 * t + phase[1]),   # right-hemisphere mu
            3.0 * rng.standard_normal(n_samples),                  # broadband background
            3.0 * rng.standard_normal(n_samples),
        ])
        eeg = sources @ mixing.T + 0.5 * rng.standard_normal((n_samples, electrodes))
        return (scale * eeg).astype(np.float32)

    labels = np.array([i % 2 for i in range(n_train + n_test)], dtype=np.int64)
    return np.stack([make_trial(label) for label in labels]), labels


def band_pass_and_car(raw):
    """Band-pass each electrode (an IirFilter, its history cleared for every trial), then CAR.

    After CAR the nine channels sum to zero, so one of them says nothing the others do not: the
    last is dropped, which keeps the covariance matrices of the eight left full rank, as CSP and
    the Riemannian classifiers need. Returns (trials, samples, channels), float64.
    """
    bands = vtl.IirFilter.butterworth_bandpass(fs, 8.0, 30.0, order=4)
    car = vtl.CAR(electrodes)
    trials = []
    for trial in raw:
        filtered = np.empty_like(trial)
        for e in range(electrodes):
            bands.reset()
            filtered[:, e] = bands.process(np.ascontiguousarray(trial[:, e]))
        trials.append(car.process(filtered)[:, :electrodes - 1].astype(np.float64))
    return np.stack(trials)


def csp_and_lda(trials, labels, train, test):
    """Road 1: CSP filters from the training trials, log-variance features, shrinkage LDA."""
    channels = trials.shape[2]
    # AdaptiveCsp adds its regularization to the diagonal of the composite covariance as an
    # absolute amount, in the units of the data squared: its default of 1e-6 suits variances of
    # order one, as these trials have in microvolts. Set to 1e-6 times the mean variance of the
    # training channels, it stays the same small fraction of the covariances in any units. The
    # default would swamp the covariances of these trials in volts (variances of order 1e-12),
    # and CSP + LDA would score at chance.
    regularization = 1e-6 * float(np.mean(trials[train].var(axis=1)))
    csp = vtl.AdaptiveCsp(channels=channels, filters=4, regularization=regularization)
    for trial, label in zip(trials[train], labels[train]):
        (csp.update_class1 if label == 0 else csp.update_class2)(trial)
    csp.recompute_filters()

    features = np.array([np.log(csp.apply_block(trial).var(axis=0)) for trial in trials])
    left, right = features[test][labels[test] == 0], features[test][labels[test] == 1]
    first_ratio = np.exp(left[:, 0].mean() - right[:, 0].mean())
    last_ratio = np.exp(right[:, 3].mean() - left[:, 3].mean())
    print(f"on held-out trials the first CSP filter passes {first_ratio:.1f} times more variance "
          f"for the left hand, the last {last_ratio:.1f} times more for the right hand")
    if first_ratio < 2.0 or last_ratio < 2.0:
        raise SystemExit("the CSP filters do not favour one class each")
    lda = vtl.Lda(features=4, shrinkage=0.05)
    lda.fit(features[train], labels[train])
    accuracy = lda.score(features[test], labels[test])
    print(f"CSP + LDA accuracy on {n_test} held-out trials: {accuracy:.2f}")
    return accuracy


def covariance_roads(trials, labels, train, test):
    """Road 2: the same trials as covariance matrices, through MDM and the tangent space."""
    channels = trials.shape[2]
    covariances = np.array([np.cov(trial.T) for trial in trials])
    mdm = vtl.MdmClassifier(channels)
    mdm.fit(covariances[train], labels[train])
    mdm_accuracy = mdm.score(covariances[test], labels[test])
    print(f"MDM accuracy on the same held-out trials:    {mdm_accuracy:.2f}")

    # Whitened tangent vectors, as TangentSpace's docstring gives them: the matrices recentred by
    # the training mean, then taken at the identity. They have no units, so the fixed penalty of
    # the ridge below means the same whatever the units of the EEG. Raw tangent vectors carry the
    # units of the covariance: with these trials multiplied by 1e-3 or 1e-6, the ridge on the raw
    # vectors scored 0.68, on these 1.00.
    tangent = vtl.TangentSpace(channels)
    tangent.fit(np.eye(channels))
    reference = vtl.frechet_mean(covariances[train])
    vectors = np.array([tangent.transform(c) for c in vtl.recenter(covariances, reference)])
    # Any linear classifier can take the tangent vectors; here a ridge least-squares fit in NumPy.
    design = np.column_stack([vectors, np.ones(len(vectors))])
    weights = np.linalg.solve(design[train].T @ design[train] + np.eye(design.shape[1]),
                              design[train].T @ (2.0 * labels[train] - 1.0))
    tangent_accuracy = float(np.mean((design[test] @ weights > 0) == labels[test]))
    print(f"Tangent space ({tangent.vector_length} values a trial) + ridge accuracy: "
          f"{tangent_accuracy:.2f}")
    return mdm_accuracy, tangent_accuracy


def run(scale=1.0):
    """Both roads on the trials multiplied by `scale`; prints what they found and returns each
    road's accuracy on the held-out trials, by name. Exits when a road fails."""
    raw, labels = make_trials(scale)
    trials = band_pass_and_car(raw)
    train, test = slice(0, n_train), slice(n_train, None)
    csp_accuracy = csp_and_lda(trials, labels, train, test)
    mdm_accuracy, tangent_accuracy = covariance_roads(trials, labels, train, test)
    accuracies = {"CSP + LDA": csp_accuracy, "MDM": mdm_accuracy,
                  "tangent space": tangent_accuracy}
    for name, accuracy in accuracies.items():
        if accuracy < 0.85:
            raise SystemExit(f"{name} separated the two imagined movements in only "
                             f"{accuracy:.0%} of the held-out trials")
    return accuracies


if __name__ == "__main__":
    run()
